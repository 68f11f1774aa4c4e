#include "iscsi/parameter_set.h"

#include <cstring>
#include <new>

#include "common/logger.h"

namespace ISCSI {

namespace {

constexpr char kPortalGroupTagKey[] = "TargetPortalGroupTag=";
constexpr char kNotUnderstood[] = "NotUnderstood";

}  // namespace

ParameterSet::ParameterSet(const std::string& portText)
    : portText_(portText),
      keys_{&sessionType_,       &sendTargets_,         &initiatorName_,        &initiatorAlias_,
            &targetName_,        &headerDigest_,        &dataDigest_,           &authMethod_,
            &dataPduInOrder_,    &dataSequenceInOrder_, &initialR2t_,           &immediateData_,
            &errorRecoveryLevel_, &defaultTime2Wait_,   &defaultTime2Retain_,   &maxConnections_,
            &maxOutstandingR2t_, &maxRecvDataSegmentLength_, &firstBurstLength_, &maxBurstLength_,
            &ofMarker_,          &ifMarker_} {}

int64_t ParameterSet::Respond(const uint8_t* data, uint64_t length, uint32_t stage) {
  sendTargetsAsked_ = false;
  if (!answer_) {
    answer_.reset(new (std::nothrow) char[kAnswerBufferSize]);
    if (!answer_) {
      LOG_ERROR(LogSource::Iscsi, "Memory allocation failure...");
      return -1;
    }
    const size_t keyLength = strlen(kPortalGroupTagKey);
    if (keyLength + portText_.size() + 1 > kAnswerBufferSize) {
      LOG_ERROR(LogSource::Iscsi, "Out of text response space...");
      return -1;
    }
    memcpy(answer_.get(), kPortalGroupTagKey, keyLength);
    memcpy(answer_.get() + keyLength, portText_.data(), portText_.size());
    answer_[keyLength + portText_.size()] = '\0';
    answerLength_ = keyLength + portText_.size() + 1;
  }

  const char* text = reinterpret_cast<const char*>(data);
  uint64_t at = 0;
  while (at < length) {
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
      const size_t need = keyLength + strlen(kNotUnderstood) + 1;
      if (need > kAnswerBufferSize - answerLength_) {
        LOG_ERROR(LogSource::Iscsi, "Out of text response space...");
        return -1;
      }
      char* out = answer_.get() + answerLength_;
      memcpy(out, item, keyLength);
      memcpy(out + keyLength, kNotUnderstood, strlen(kNotUnderstood) + 1);
      answerLength_ += need;
      continue;
    }
    const int64_t written = key->Accept(item, itemLength, answer_.get(), answerLength_);
    if (written < 0) return -1;
    answerLength_ += size_t(written);
    if (key == &sendTargets_) sendTargetsAsked_ = true;
  }

  for (DeclineParameter* pair : {&ofMarker_, &ifMarker_}) {
    if (!pair->Offered()) continue;
    const int64_t written = pair->Answer(answer_.get(), answerLength_);
    if (written < 0) return -1;
    answerLength_ += size_t(written);
  }
  for (LongParameter* key : {&maxRecvDataSegmentLength_, &firstBurstLength_, &maxBurstLength_}) {
    if (key->Answered()) continue;
    if (key->DeclareStage() != kStageAny && key->DeclareStage() != stage) continue;
    const int64_t written = key->Answer(answer_.get(), answerLength_);
    if (written < 0) return -1;
    answerLength_ += size_t(written);
  }
  return int64_t(answerLength_);
}

}  // namespace ISCSI
