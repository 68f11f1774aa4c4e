/*
 * Turns the key items of a Login or Text request into answer text in one buffer, which keeps
 * growing until ResetAnswer. The first request allocates the buffer and opens it with the portal
 * group tag. Respond then offers each item to keys_ and appends what the matching key writes, or
 * NotUnderstood when none matches. Declined marker pairs and unanswered length keys come last,
 * once the whole request has been read.
 */
#include "iscsi/parameter_set.h"

#include <cstring>
#include <new>

#include "common/logger.h"

namespace ISCSI {

namespace {

constexpr char kPortalGroupTagKey[] = "TargetPortalGroupTag=";
constexpr char kNotUnderstood[] = "NotUnderstood";

}  // namespace

// keys_ points at this object's own members, so a member-wise copy would still refer to the set it
// was copied from.
ParameterSet::ParameterSet(const std::string& portText)
    : port_text_(portText),
      keys_{&session_type_,
            &send_targets_,
            &initiator_name_,
            &initiator_alias_,
            &target_name_,
            &header_digest_,
            &data_digest_,
            &auth_method_,
            &data_pdu_in_order_,
            &data_sequence_in_order_,
            &initial_r2t_,
            &immediate_data_,
            &error_recovery_level_,
            &default_time2_wait_,
            &default_time2_retain_,
            &max_connections_,
            &max_outstanding_r2t_,
            &max_recv_data_segment_length_,
            &first_burst_length_,
            &max_burst_length_,
            &of_marker_,
            &if_marker_} {}

int64_t ParameterSet::Respond(const uint8_t* data, uint64_t length, uint32_t stage) {
  // Tells of the current request only, while the answer text carries over from call to call.
  send_targets_asked_ = false;
  if (!answer_) {
    answer_.reset(new (std::nothrow) char[kAnswerBufferSize]);
    if (!answer_) {
      LOG_ERROR(LogSource::Iscsi, "Memory allocation failure...");
      return -1;
    }
    const size_t keyLength = strlen(kPortalGroupTagKey);
    // The 1 is for the closing NUL: port text "3260" takes 21 + 4 + 1 = 26 bytes.
    if (keyLength + port_text_.size() + 1 > kAnswerBufferSize) {
      LOG_ERROR(LogSource::Iscsi, "Out of text response space...");
      return -1;
    }
    memcpy(answer_.get(), kPortalGroupTagKey, keyLength);
    memcpy(answer_.get() + keyLength, port_text_.data(), port_text_.size());
    answer_[keyLength + port_text_.size()] = '\0';
    answer_length_ = keyLength + port_text_.size() + 1;
  }

  const char* text = reinterpret_cast<const char*>(data);
  uint64_t at = 0;
  while (at < length) {
    // Searches only the bytes left, so a last item without its NUL refuses the request, although
    // the items before it have already been accepted.
    const void* nul = memchr(text + at, '\0', size_t(length - at));
    if (nul == nullptr) {
      LOG_ERROR(LogSource::Iscsi, "Text request overflow...");
      return -1;
    }
    const char* item = text + at;
    const size_t itemLength = size_t(static_cast<const char*>(nul) - item);
    at += itemLength + 1;

    ParameterBase* key = nullptr;
    for (ParameterBase* k : keys_) {
      if (k->Matches(item, itemLength)) {
        key = k;
        break;
      }
    }
    if (key == nullptr) {
      const char* equals = static_cast<const char*>(memchr(item, '=', itemLength));
      if (equals == nullptr) {
        LOG_ERROR(LogSource::Iscsi, "Invalid operational parameter \"%s\"...", item);
        return -1;
      }
      const size_t keyLength = size_t(equals - item) + 1;
      // An unknown "Foo=1" needs 4 + 13 + 1 = 18 bytes: the key keeps its "=" and the offered
      // value is dropped.
      const size_t need = keyLength + strlen(kNotUnderstood) + 1;
      if (need > kAnswerBufferSize - answer_length_) {
        LOG_ERROR(LogSource::Iscsi, "Out of text response space...");
        return -1;
      }
      char* out = answer_.get() + answer_length_;
      memcpy(out, item, keyLength);
      memcpy(out + keyLength, kNotUnderstood, strlen(kNotUnderstood) + 1);
      answer_length_ += need;
      continue;
    }
    const int64_t written = key->Accept(item, itemLength, answer_.get(), answer_length_);
    if (written < 0) return -1;
    answer_length_ += size_t(written);
    if (key == &send_targets_) send_targets_asked_ = true;
  }

  // Waits for the end of the items because a marker key and its interval key arrive as separate
  // items.
  for (DeclineParameter* pair : {&of_marker_, &if_marker_}) {
    if (!pair->Offered()) continue;
    const int64_t written = pair->Answer(answer_.get(), answer_length_);
    if (written < 0) return -1;
    answer_length_ += size_t(written);
  }
  for (LongParameter* key :
       {&max_recv_data_segment_length_, &first_burst_length_, &max_burst_length_}) {
    if (key->Answered()) continue;
    // All three keys name stage 1, so a request in stage 0 or 3 declares none of them.
    if (key->DeclareStage() != kStageAny && key->DeclareStage() != stage) continue;
    const int64_t written = key->Answer(answer_.get(), answer_length_);
    if (written < 0) return -1;
    answer_length_ += size_t(written);
  }
  // Counts unsent text of earlier calls too, not just what this request added.
  return int64_t(answer_length_);
}

}  // namespace ISCSI
