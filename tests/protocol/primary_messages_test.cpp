// Wire behaviour of the control messages: fixed byte vectors, unknown fields, enum ranges,
// defaults, required fields and merging.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "PrimaryProtocol.pb.h"
#include "protocol/roundtrip.h"

using roundtrip::Hex;
using roundtrip::Unhex;
namespace pp = PrimaryProtocol;

namespace {

// One vector: a new message is made from prototype, input is parsed into it, check looks at the
// values, and the serialised result is compared with output. Input and output differ where the
// parser sets a field aside as unknown or where the writer uses another encoding.
struct WireCase {
  const char* name;
  const google::protobuf::MessageLite* prototype;
  const char* input;   // hex
  const char* output;  // hex after parse + serialise
  // Runs between parsing and serialising. An ASSERT inside it leaves only the lambda, so the
  // comparison with output still takes place.
  std::function<void(const google::protobuf::MessageLite&)> check;
};

// An unchecked downcast. T must be the class of the prototype in the same table row; another class
// compiles but is undefined behaviour.
template <typename T>
const T& As(const google::protobuf::MessageLite& m) {
  return static_cast<const T&>(m);
}

TEST(PrimaryMessagesTest, WireVectors) {
  const WireCase cases[] = {
      {"status kinds unpacked", &pp::Status::default_instance(), "90 01 01 90 01 22",
       "90 01 01 90 01 22",
       [](const google::protobuf::MessageLite& m) {
         // The tag 90 01 is field 18 as a varint (18 * 8 = 144), and 22 hex is 34. Each value has
         // a tag of its own because the list is not packed.
         const auto& s = As<pp::Status>(m);
         ASSERT_EQ(s.kinds_size(), 2);
         EXPECT_EQ(s.kinds(0), pp::KIND_1);
         EXPECT_EQ(s.kinds(1), pp::KIND_34);
       }},
      {"status kinds unpacked 23 and 35 stay unknown", &pp::Status::default_instance(),
       "90 01 17 90 01 23", "90 01 17 90 01 23",
       [](const google::protobuf::MessageLite& m) {
         // 17 and 23 hex are 23 and 35, which the enum does not have. They stay out of the list
         // but are kept as unknown bytes, so a relay loses nothing.
         EXPECT_EQ(As<pp::Status>(m).kinds_size(), 0);
       }},
      {"status state outside range", &pp::Status::default_instance(), "0a 01 61 10 08 18 05",
       "0a 01 61 18 05 10 08",
       [](const google::protobuf::MessageLite& m) {
         // State 8 is outside the enum, so the field counts as absent: the getter returns the
         // default, and the message is not initialised because state is required. The raw bytes 10
         // 08 move behind code, which is why the output order differs.
         const auto& s = As<pp::Status>(m);
         EXPECT_FALSE(s.has_state());
         EXPECT_EQ(s.state(), pp::STATE_ACCEPTED);
         EXPECT_FALSE(s.IsInitialized());
         EXPECT_EQ(s.code(), 5u);
       }},
      {"status state 7 kept", &pp::Status::default_instance(), "0a 07 66 61 6b 65 2d 69 64 10 07",
       "0a 07 66 61 6b 65 2d 69 64 10 07",
       [](const google::protobuf::MessageLite& m) {
         // 7 is the highest state accepted in these vectors; the 8 in the case before is refused.
         EXPECT_EQ(As<pp::Status>(m).state(), pp::STATE_IDLE);
         EXPECT_TRUE(As<pp::Status>(m).IsInitialized());
       }},
      {"request type all ones in five bytes", &pp::Request::default_instance(),
       "0a 01 61 10 ff ff ff ff 0f", "0a 01 61 10 ff ff ff ff 0f",
       [](const google::protobuf::MessageLite& m) {
         // Four bytes of ff carry 28 bits and 0f the last four, so the full unsigned range fits in
         // five bytes. Handling the type as a signed number would lengthen it to ten bytes on
         // output.
         EXPECT_EQ(As<pp::Request>(m).type(), 0xFFFFFFFFu);
       }},
      {"request field 8 moves behind the known fields", &pp::Request::default_instance(),
       "40 05 0a 01 61 10 01", "0a 01 61 10 01 40 05",
       [](const google::protobuf::MessageLite& m) {
         // 40 is the tag of field 8, which Request does not know. The required id and type are
         // read correctly after it, and the writer puts the unknown bytes last.
         EXPECT_TRUE(As<pp::Request>(m).IsInitialized());
       }},
      {"request without type", &pp::Request::default_instance(), "0a 01 61", "0a 01 61",
       [](const google::protobuf::MessageLite& m) {
         // A missing required field does not make the parse fail; it shows only in IsInitialized,
         // and the bytes still go through unchanged.
         EXPECT_FALSE(As<pp::Request>(m).IsInitialized());
       }},
      {"file hint field 7 after field 6", &pp::FileHint::default_instance(), "38 01 30 11",
       "30 11 38 01",
       [](const google::protobuf::MessageLite& m) {
         EXPECT_EQ(As<pp::FileHint>(m).attributes(), 0x11u);
       }},
      {"file hint hash with the wrong wire type", &pp::FileHint::default_instance(),
       "12 02 ab cd 0a 01 78", "0a 01 78 12 02 ab cd",
       [](const google::protobuf::MessageLite& m) {
         // The tag 12 announces field 2 as length-delimited while hash is a varint. The parser
         // sets the field aside with its two bytes and goes on, so path is still read.
         EXPECT_FALSE(As<pp::FileHint>(m).has_hash());
         EXPECT_EQ(As<pp::FileHint>(m).path(), "x");
       }},
      {"disks progress kind 7 stays unknown",
       &pp::Status_ExecutionStats_DisksProgress::default_instance(), "08 01 40 07 40 06",
       "08 01 40 06 40 07",
       [](const google::protobuf::MessageLite& m) {
         // Field 8 occurs twice, with the refused 7 first. Only the 6 reaches the getter, and the
         // 7 is written after it.
         EXPECT_EQ(As<pp::Status_ExecutionStats_DisksProgress>(m).kind_8(),
                   pp::DISKS_PROGRESS_KIND_6);
       }},
      {"vm state kind 18 stays unknown", &pp::Status_VmState::default_instance(), "28 12", "28 12",
       [](const google::protobuf::MessageLite& m) {
         EXPECT_FALSE(As<pp::Status_VmState>(m).has_kind());
       }},
      {"java response numbers unpacked", &pp::Status_JavaResponse::default_instance(),
       "08 05 08 06", "08 05 08 06",
       [](const google::protobuf::MessageLite& m) {
         EXPECT_EQ(As<pp::Status_JavaResponse>(m).numbers_1_size(), 2);
       }},
      {"java response numbers packed", &pp::Status_JavaResponse::default_instance(), "0a 02 05 06",
       "08 05 08 06",
       [](const google::protobuf::MessageLite& m) {
         // The packed form, a length of 2 followed by 05 and 06, is accepted on input, but the
         // writer gives each number its own tag. Here the output is meant to differ from the
         // input.
         const auto& r = As<pp::Status_JavaResponse>(m);
         ASSERT_EQ(r.numbers_1_size(), 2);
         EXPECT_EQ(r.numbers_1(1), 6u);
       }},
      {"java request kind 8 stays unknown", &pp::Request_JavaRequest::default_instance(), "10 08",
       "10 08",
       [](const google::protobuf::MessageLite& m) {
         // The refused kind leaves the rest of the message at its defaults, and an absent number_1
         // reads as 256, not 0.
         const auto& j = As<pp::Request_JavaRequest>(m);
         EXPECT_FALSE(j.has_kind());
         EXPECT_EQ(j.number_1(), 256u);
       }},
      {"java request negative kind stays unknown", &pp::Request_JavaRequest::default_instance(),
       "10 ff ff ff ff ff ff ff ff ff 01", "10 ff ff ff ff ff ff ff ff ff 01",
       [](const google::protobuf::MessageLite& m) {
         // The ten bytes are -1 extended to 64 bits. They must come out at full length; cutting
         // the value to 32 bits would shorten it and break the byte comparison.
         EXPECT_FALSE(As<pp::Request_JavaRequest>(m).has_kind());
       }},
      {"tape drive field 3 stays unknown", &pp::Status_TapeDrive::default_instance(),
       "18 09 20 80 04", "20 80 04 18 09",
       [](const google::protobuf::MessageLite& m) {
         // 80 04 decodes to 4 * 128 = 512. The unknown field 3 in front of it does not disturb
         // field 4.
         EXPECT_EQ(As<pp::Status_TapeDrive>(m).max_block_size(), 512u);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // New returns an object that the caller owns, so the unique_ptr frees it also when the ASSERT
    // below leaves the test.
    std::unique_ptr<google::protobuf::MessageLite> m(c.prototype->New());
    ASSERT_TRUE(roundtrip::Parse(m.get(), Unhex(c.input)));
    c.check(*m);
    // The expected text goes through Unhex and Hex as well, so spacing or letter case in the table
    // cannot cause a mismatch.
    EXPECT_EQ(Hex(roundtrip::Serialize(*m)), Hex(Unhex(c.output)));
  }
}

// 92 01 is field 18 again, now length-delimited, with the three values 1, 23 and 34. The middle
// one fails the enum check, so the list closes up and index 1 holds 34.
TEST(PrimaryMessagesTest, PackedKindsDropTheRefusedValue) {
  pp::Status s;
  ASSERT_TRUE(roundtrip::Parse(&s, Unhex("92 01 03 01 17 22")));
  ASSERT_EQ(s.kinds_size(), 2);
  EXPECT_EQ(s.kinds(0), pp::KIND_1);
  EXPECT_EQ(s.kinds(1), pp::KIND_34);
  // The valid kinds run from 1 to 34 with a gap at 23. Both neighbours of the gap and both outer
  // limits are checked, because a plain range test would let 23 in.
  EXPECT_FALSE(pp::StatusKind_IsValid(23));
  EXPECT_TRUE(pp::StatusKind_IsValid(22));
  EXPECT_TRUE(pp::StatusKind_IsValid(24));
  EXPECT_FALSE(pp::StatusKind_IsValid(0));
  EXPECT_FALSE(pp::StatusKind_IsValid(35));
}

TEST(PrimaryMessagesTest, StatusStateDefaultAndClear) {
  pp::Status s;
  s.set_id("a");
  // Reading an absent state gives the default, but the default neither satisfies the required
  // field nor reaches the wire, as the three bytes of id below show.
  EXPECT_EQ(s.state(), pp::STATE_ACCEPTED);
  EXPECT_FALSE(s.IsInitialized());
  EXPECT_EQ(Hex(roundtrip::Serialize(s)), "0a 01 61");

  s.set_state(pp::STATE_FAILED);
  s.set_code(4);
  s.add_files()->set_path("f");
  s.mutable_execution_stats()->add_disks()->set_disk_id(1);
  // Five bytes in spaced hex take 5 * 2 + 4 = 14 characters. That covers id and state, which come
  // first by field number; the rest is left open.
  EXPECT_EQ(Hex(roundtrip::Serialize(s)).substr(0, 14), "0a 01 61 10 04");

  // Clear has to reset each sort of field: scalar, list and nested message. The empty
  // serialisation at the end shows that no presence mark remains.
  s.Clear();
  EXPECT_FALSE(s.has_state());
  EXPECT_EQ(s.state(), pp::STATE_ACCEPTED);
  EXPECT_FALSE(s.has_code());
  EXPECT_EQ(s.files_size(), 0);
  EXPECT_FALSE(s.has_execution_stats());
  EXPECT_EQ(roundtrip::Serialize(s), "");

  // A parsed unknown state is dropped by Clear as well.
  ASSERT_TRUE(roundtrip::Parse(&s, Unhex("10 09")));
  s.Clear();
  EXPECT_EQ(roundtrip::Serialize(s), "");
}

TEST(PrimaryMessagesTest, RequiredFieldsOfNestedMessages) {
  struct Case {
    const char* name;
    // Fills both messages or just one. It runs after the required top-level fields are set, so the
    // nested content alone decides the result.
    std::function<void(pp::Request*, pp::Status*)> fill;
    bool request_ok;
    bool status_ok;
  };
  const Case cases[] = {
      {"bare", [](pp::Request*, pp::Status*) {}, true, true},
      {"volume hint without id",
       [](pp::Request* r, pp::Status* s) {
         // VolumeHint is shared by both messages, and its volume_id is required, so one incomplete
         // list entry spoils the message that holds it.
         r->add_volumes()->set_volume_path("C:");
         s->add_volumes()->set_snapshot_id("x");
       },
       false, false},
      {"volume hint with id",
       [](pp::Request* r, pp::Status* s) {
         r->add_volumes()->set_volume_id("v");
         s->add_volumes()->set_volume_id("v");
       },
       true, true},
      {"disk token without token",
       [](pp::Request* r, pp::Status*) {
         // The other two fields are filled so that only the missing token can be the cause. It
         // sits in an entry below source and cipher_params, which shows that IsInitialized
         // descends through nested parts and lists.
         auto* c = r->mutable_source()->mutable_cipher_params();
         c->set_master_key("k");
         c->set_backup_token("b");
         c->add_disk_tokens()->set_disk_id(1);
       },
       false, true},
      {"data ports without last port",
       [](pp::Request* r, pp::Status*) { r->mutable_data_ports()->set_first_port(1); }, false,
       true},
      {"media device with only vendor",
       [](pp::Request*, pp::Status* s) {
         // The device needs a path. The vendor alone is not enough, while the next case passes
         // with a path and no vendor.
         s->mutable_tape_results()->add_drives()->mutable_device()->set_vendor("v");
       },
       true, false},
      {"media device with only path",
       [](pp::Request*, pp::Status* s) {
         s->mutable_tape_results()->add_changers()->mutable_device()->set_path("p");
       },
       true, true},
      {"folder content without text_2",
       [](pp::Request*, pp::Status* s) {
         s->mutable_repository_content()->mutable_folder_content()->set_text_1("t");
       },
       true, false},
      {"file hints need nothing",
       [](pp::Request* r, pp::Status* s) {
         // An added element or a part obtained through a mutable getter is present even when
         // empty. These types have no required fields, so their presence does no harm.
         r->add_files();
         s->add_files();
         r->mutable_execute_request();
         s->mutable_java_response();
       },
       true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pp::Request r;
    r.set_id("id");
    r.set_type(16);
    pp::Status s;
    s.set_id("id");
    s.set_state(pp::STATE_DONE);
    c.fill(&r, &s);
    EXPECT_EQ(r.IsInitialized(), c.request_ok);
    EXPECT_EQ(s.IsInitialized(), c.status_ok);
    // Readers take what is not initialised all the same.
    pp::Request r2;
    EXPECT_TRUE(roundtrip::Parse(&r2, roundtrip::Serialize(r)));
    pp::Status s2;
    EXPECT_TRUE(roundtrip::Parse(&s2, roundtrip::Serialize(s)));
  }
}

TEST(PrimaryMessagesTest, MergeAppendsListsAndMergesParts) {
  pp::Status a, b;
  a.add_files()->set_path("a1");
  a.add_files()->set_path("a2");
  for (const char* p : {"b1", "b2", "b3"}) b.add_files()->set_path(p);
  b.set_code(7);
  // Lists are joined, with the entries of the target first, while a scalar that is set in b is
  // taken over: five files and code 7.
  a.MergeFrom(b);
  ASSERT_EQ(a.files_size(), 5);
  const char* want[] = {"a1", "a2", "b1", "b2", "b3"};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(a.files(i).path(), want[i]);
  EXPECT_EQ(a.code(), 7u);

  pp::Request to, from;
  // The two sources hold different parts, tape here and raw in the other message. Both must be
  // there afterwards, so source is merged field by field and not replaced.
  to.mutable_source()->mutable_tape()->set_endpoint_id("t");
  // Unknown bytes of the other message are appended too.
  ASSERT_TRUE(roundtrip::Parse(&from, Unhex("40 05")));
  from.mutable_source()->mutable_raw()->set_type(0x40);
  // Takes the other message through the base class, so both must be of the same concrete type.
  to.CheckTypeAndMergeFrom(from);
  EXPECT_TRUE(to.source().has_tape());
  EXPECT_EQ(to.source().raw().type(), 0x40u);
  const std::string out = Hex(roundtrip::Serialize(to));
  // The last five characters are two bytes. The unknown field of the other message must follow the
  // merged known fields.
  EXPECT_EQ(out.substr(out.size() - 5), "40 05");
}

TEST(PrimaryMessagesTest, AbsentPartsReadAsDefaults) {
  pp::Request r;
  // Reading through absent parts goes to default instances and creates nothing, as has_source
  // confirms. Readers can chain getters without testing each level.
  EXPECT_EQ(r.source().raw().type(), 0u);
  EXPECT_FALSE(r.has_source());
  EXPECT_EQ(r.java_request().number_1(), 256u);
  EXPECT_EQ(r.source().cipher_params().disk_tokens_size(), 0);
  r.mutable_java_request();
  // A mutable getter, unlike a plain one, makes the part present: field 18 with length 0. The
  // default of 256 inside it is not written.
  EXPECT_EQ(Hex(roundtrip::Serialize(r)), "92 01 00");
}

// The C++ names join nested types with underscores, while the type name uses dots and starts with
// the package. Code that looks messages up by name depends on this form.
TEST(PrimaryMessagesTest, TypeNames) {
  struct Case {
    const google::protobuf::MessageLite* m;
    const char* name;
  };
  const Case cases[] = {
      {&pp::FileHint::default_instance(), "PrimaryProtocol.FileHint"},
      {&pp::Request_Endpoint_CipherParams_DiskToken::default_instance(),
       "PrimaryProtocol.Request.Endpoint.CipherParams.DiskToken"},
      {&pp::Request_DataTrasnferPorts::default_instance(),
       "PrimaryProtocol.Request.DataTrasnferPorts"},
      {&pp::Status_ExecutionStats_PerformanceStats::default_instance(),
       "PrimaryProtocol.Status.ExecutionStats.PerformanceStats"},
      {&pp::Status_RepositoryContent_BackupSummary::default_instance(),
       "PrimaryProtocol.Status.RepositoryContent.BackupSummary"},
      {&pp::Status_TapeResults::default_instance(), "PrimaryProtocol.Status.TapeResults"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.m->GetTypeName(), c.name);
}

}  // namespace
