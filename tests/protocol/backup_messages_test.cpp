// Recovery-point metadata, repository descriptor and chunk map: wire vectors both ways,
// required fields, enum ranges, merging.
#include <gtest/gtest.h>

#include <functional>

#include "BackupProtocol.pb.h"
#include "roundtrip.h"

namespace {

using roundtrip::Hex;
using roundtrip::Serialize;
using roundtrip::Unhex;

TEST(BackupMessages, BuildVectors) {
  BackupProtocol::RecoveryPoint only_id;
  only_id.set_id("rp1");
  // The tag 0a is field 1 with a length-delimited value (1 << 3 | 2), 03 is the length, and the
  // rest spells "rp1".
  EXPECT_EQ(Hex(Serialize(only_id)), "0a 03 72 70 31");
  EXPECT_TRUE(only_id.IsInitialized());

  BackupProtocol::RecoveryPoint immutable;
  immutable.set_id("x");
  immutable.mutable_immutability_info()->set_flag_1(true);
  immutable.mutable_immutability_info()->set_number_2(300);
  // Field 16 needs a two-byte tag: 16 << 3 | 2 is 130, written as 82 01. The sub-message is five
  // bytes long, and its 300 becomes ac 02, since 0x2c + 2 * 128 = 300.
  EXPECT_EQ(Hex(Serialize(immutable)), "0a 01 78 82 01 05 08 01 10 ac 02");

  BackupProtocol::RecoveryPoint empty_config;
  empty_config.set_id("x");
  // Calling the mutable accessor is enough to make the sub-message present, so it is written as
  // tag 22 with length 0 though nothing in it was set.
  empty_config.mutable_config_hint();
  EXPECT_TRUE(empty_config.has_config_hint());
  EXPECT_EQ(Hex(Serialize(empty_config)), "0a 01 78 22 00");

  BackupProtocol::ChunkMap map;
  map.set_number_1(5);
  map.set_number_2(150);
  EXPECT_TRUE(map.IsInitialized());
  EXPECT_EQ(Hex(Serialize(map)), "08 05 10 96 01");
  map.add_block_records();
  map.add_empty_block_records();
  map.add_shift_map_records();
  // The three added records are empty and lack required fields, yet each is still written, as a
  // tag with length 0.
  EXPECT_EQ(Hex(Serialize(map)), "08 05 10 96 01 1a 00 22 00 2a 00");
}

TEST(BackupMessages, ParseVectors) {
  // state 5 is out of range: absent, re-emitted behind the known fields.
  BackupProtocol::RecoveryPoint rp;
  // 38 is field 7 as a varint, so 38 05 carries the state, and 40 11 carries kind 17, which is in
  // range. The input is deliberately out of field order.
  ASSERT_TRUE(roundtrip::Parse(&rp, Unhex("38 05 0a 01 78 40 11")));
  EXPECT_FALSE(rp.has_state());
  // An absent enum reads as its default, so has_state is what tells a missing state from one set
  // to zero.
  EXPECT_EQ(rp.state(), BackupProtocol::RECOVERY_POINT_STATE_0);
  ASSERT_TRUE(rp.has_kind_8());
  EXPECT_EQ(rp.kind_8(), BackupProtocol::RECOVERY_POINT_KIND_17);
  EXPECT_EQ(Hex(Serialize(rp)), "0a 01 78 40 11 38 05");

  // kind 18 goes to the unrecognised bytes; a valid earlier value stays.
  BackupProtocol::RecoveryPoint kinds;
  // Field 8 arrives twice, first as 3 and then as 0x12, which is 18. Were the second one treated
  // as an ordinary later value, it would replace the 3.
  ASSERT_TRUE(roundtrip::Parse(&kinds, Unhex("40 03 40 12 0a 01 78 38 02")));
  EXPECT_EQ(kinds.kind_8(), BackupProtocol::RECOVERY_POINT_KIND_3);
  EXPECT_EQ(kinds.state(), BackupProtocol::STATE_CORRUPTED);
  EXPECT_EQ(Hex(Serialize(kinds)), "0a 01 78 38 02 40 03 40 12");

  BackupProtocol::RecoveryPoint immutable;
  ASSERT_TRUE(roundtrip::Parse(&immutable, Unhex("0a 01 78 82 01 05 08 01 10 ac 02")));
  EXPECT_TRUE(immutable.immutability_info().flag_1());
  EXPECT_EQ(immutable.immutability_info().number_2(), 300u);

  // Lists keep their arrival order when interleaved; each list is written together.
  BackupProtocol::ChunkMap map;
  // The arrival order is block 1, empty 2, block 3, shift 4, empty 5, and the two plain numbers
  // come last. Writing goes by field number, so the numbers move to the front.
  ASSERT_TRUE(roundtrip::Parse(
      &map, Unhex("1a 02 08 01 22 02 08 02 1a 02 08 03 2a 02 08 04 22 02 08 05 08 07 10 08")));
  ASSERT_EQ(map.block_records_size(), 2);
  EXPECT_EQ(map.block_records(0).number_1(), 1u);
  EXPECT_EQ(map.block_records(1).number_1(), 3u);
  ASSERT_EQ(map.empty_block_records_size(), 2);
  EXPECT_EQ(map.empty_block_records(0).number_1(), 2u);
  EXPECT_EQ(map.empty_block_records(1).number_1(), 5u);
  EXPECT_EQ(Hex(Serialize(map)),
            "08 07 10 08 1a 02 08 01 1a 02 08 03 22 02 08 02 22 02 08 05 2a 02 08 04");
}

TEST(BackupMessages, RequiredFields) {
  // Each case fills a fresh message through build and states whether its required fields are then
  // complete.
  struct Case {
    const char* what;
    std::function<void(BackupProtocol::RecoveryPoint*)> build;
    bool initialized;
  };
  const Case cases[] = {
      {"only id", [](BackupProtocol::RecoveryPoint* m) { m->set_id(""); }, true},
      {"all but id",
       [](BackupProtocol::RecoveryPoint* m) {
         // The nested messages get their own required fields here, so the missing id is the sole
         // reason for the false result.
         m->set_text_2("a");
         m->set_text_3("b");
         m->mutable_config_hint()->set_text_1("c");
         m->add_disk_hints()->set_text_1("d");
         m->add_nic_hints();
         m->set_state(BackupProtocol::STATE_INCOMPLETE);
         m->add_file_hints();
         m->set_number_10(1);
         m->add_object_locks()->set_text_1("l");
         m->mutable_object_locks(0)->set_text_2("m");
         m->add_folder_hints()->set_text_1("f");
         // False and 0 satisfy the required fields too, because the setter marks them present.
         m->mutable_immutability_info()->set_flag_1(false);
         m->mutable_immutability_info()->set_number_2(0);
       },
       false},
      {"disk hint without text_1",
       [](BackupProtocol::RecoveryPoint* m) {
         m->set_id("i");
         // The id is set in this and the following cases, so an incomplete result can come only
         // from the nested message.
         m->add_disk_hints()->set_text_2("x");
       },
       false},
      {"folder hint without text_1",
       [](BackupProtocol::RecoveryPoint* m) {
         m->set_id("i");
         m->add_folder_hints();
       },
       false},
      {"object lock with one field",
       [](BackupProtocol::RecoveryPoint* m) {
         m->set_id("i");
         m->add_object_locks()->set_text_1("a");
       },
       false},
      {"immutability info with one field",
       [](BackupProtocol::RecoveryPoint* m) {
         m->set_id("i");
         m->mutable_immutability_info()->set_number_2(1);
       },
       false},
      {"hints without required fields take no part",
       [](BackupProtocol::RecoveryPoint* m) {
         m->set_id("i");
         m->mutable_config_hint();
         m->add_nic_hints();
         m->add_file_hints();
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BackupProtocol::RecoveryPoint rp;
    c.build(&rp);
    EXPECT_EQ(rp.IsInitialized(), c.initialized);
    // Relayed whatever the test says.
    BackupProtocol::RecoveryPoint copy;
    // Parsing must accept incomplete messages, and the copy must report the same completeness as
    // its source, so nothing is filled in or lost on the way.
    ASSERT_TRUE(roundtrip::Parse(&copy, Serialize(rp)));
    EXPECT_EQ(Serialize(copy), Serialize(rp));
    EXPECT_EQ(copy.IsInitialized(), c.initialized);
  }

  BackupProtocol::RepositoryDescriptor repo;
  repo.set_text_2("r");
  EXPECT_FALSE(repo.IsInitialized());
  // A required number set to 0 counts as present, as with the text above.
  repo.set_number_1(0);
  repo.set_number_9(7);
  EXPECT_TRUE(repo.IsInitialized());

  BackupProtocol::ChunkMap map;
  map.set_number_1(1);
  map.set_number_2(2);
  auto* block = map.add_block_records();
  block->set_number_1(1);
  block->set_number_2(1);
  block->set_number_3(1);
  block->set_number_4(1);
  // One incomplete record in a list makes the whole map incomplete; here four of the five numbers
  // are set.
  EXPECT_FALSE(map.IsInitialized());
  block->set_number_5(1);
  EXPECT_TRUE(map.IsInitialized());
  auto* empty = map.add_empty_block_records();
  empty->set_number_1(1);
  empty->set_number_2(1);
  EXPECT_FALSE(map.IsInitialized());
  // The empty record is completed before the shift record is added, so the next false result can
  // be due to the shift record alone.
  empty->set_number_3(1);
  auto* shift = map.add_shift_map_records();
  shift->set_number_1(1);
  shift->set_number_2(1);
  shift->set_number_3(1);
  EXPECT_FALSE(map.IsInitialized());
  shift->set_number_4(1);
  EXPECT_TRUE(map.IsInitialized());
}

TEST(BackupMessages, MergeAppendsListsAndMergesSubMessages) {
  BackupProtocol::RecoveryPoint into, from;
  // This side holds id "a", a config hint with text_1 "c" and disks "1" and "2". The trailing tag
  // f8 06 decodes to 888, which is 111 << 3 with wire type 0.
  ASSERT_TRUE(roundtrip::Parse(&into, Unhex("0a 01 61 22 03 0a 01 63 2a 03 0a 01 31 2a 03 0a 01 32 "
                                            "f8 06 01")));  // unknown field 111
  // This side brings text_2 "d" for the same config hint, disks "3" to "5" and a state of 0. It
  // has no id, so the merge must leave the existing one alone.
  ASSERT_TRUE(roundtrip::Parse(&from, Unhex("22 03 12 01 64 2a 03 0a 01 33 2a 03 0a 01 34 2a 03 0a "
                                            "01 35 38 00 f0 06 02")));  // unknown field 110
  into.MergeFrom(from);
  EXPECT_EQ(into.id(), "a");
  EXPECT_EQ(into.config_hint().text_1(), "c");
  EXPECT_EQ(into.config_hint().text_2(), "d");
  ASSERT_EQ(into.disk_hints_size(), 5);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(into.disk_hints(i).text_1(), std::to_string(i + 1));
  EXPECT_TRUE(into.has_state());  // a present zero overwrites
  // The config hint is written once with both texts, six bytes long. Unknown fields follow the
  // known ones in merge order, not by number, so 111 comes before 110.
  EXPECT_EQ(Hex(Serialize(into)),
            "0a 01 61 22 06 0a 01 63 12 01 64 2a 03 0a 01 31 2a 03 0a 01 32 2a 03 0a 01 33 2a 03 "
            "0a 01 34 2a 03 0a 01 35 38 00 f8 06 01 f0 06 02");

  into.Clear();
  EXPECT_FALSE(into.has_id());
  EXPECT_FALSE(into.has_config_hint());
  EXPECT_EQ(into.disk_hints_size(), 0);
  // Empty output shows that Clear drops the unknown fields as well as the known ones.
  EXPECT_EQ(Serialize(into), "");
}

TEST(BackupMessages, TruncatedInputFails) {
  // The first entry announces five bytes and supplies two. The second announces five and supplies
  // three, and the third ends on a byte whose continuation bit is still set.
  const char* bad[] = {
      "0a 05 61 62",        // length beyond the input
      "82 01 05 08 01 10",  // sub-message cut short
      "40 ff ff",           // varint never ends
  };
  for (const char* hex : bad) {
    SCOPED_TRACE(hex);
    BackupProtocol::RecoveryPoint rp;
    EXPECT_FALSE(roundtrip::Parse(&rp, Unhex(hex)));
  }
}

}  // namespace
