// The login and text keys of one connection and the answer text accumulated for them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "iscsi/parameter.h"

namespace ISCSI {

class ParameterSet {
 public:
  // portText: the portal group tag (the listening port in decimal).
  explicit ParameterSet(const std::string& portText);
  ParameterSet(const ParameterSet&) = delete;
  ParameterSet& operator=(const ParameterSet&) = delete;

  // Answers the key items of one Login or Text request given in `stage`. Returns the answer
  // length now accumulated, or -1 when the request must be refused.
  int64_t Respond(const uint8_t* data, uint64_t length, uint32_t stage);

  const std::string& SessionType() const { return sessionType_.Value(); }
  const std::string& SendTargets() const { return sendTargets_.Value(); }
  const std::string& TargetName() const { return targetName_.Value(); }
  bool SendTargetsAsked() const { return sendTargetsAsked_; }
  const std::string& PortText() const { return portText_; }

  // The accumulated answer; the session sends its first AnswerLength() bytes.
  const char* AnswerText() const { return answer_.get(); }
  size_t AnswerLength() const { return answerLength_; }
  void ResetAnswer() { answerLength_ = 0; }

 private:
  std::string portText_;
  std::unique_ptr<char[]> answer_;
  size_t answerLength_ = 0;
  bool sendTargetsAsked_ = false;

  StringParameter sessionType_{"SessionType"};
  StringParameter sendTargets_{"SendTargets"};
  StringParameter initiatorName_{"InitiatorName"};
  StringParameter initiatorAlias_{"InitiatorAlias"};
  StringParameter targetName_{"TargetName"};
  ListNoneParameter headerDigest_{"HeaderDigest"};
  ListNoneParameter dataDigest_{"DataDigest"};
  ListNoneParameter authMethod_{"AuthMethod"};
  BoolParameter dataPduInOrder_{"DataPDUInOrder", true, false};
  BoolParameter dataSequenceInOrder_{"DataSequenceInOrder", true, false};
  BoolParameter initialR2t_{"InitialR2T", true, false};
  BoolParameter immediateData_{"ImmediateData", false, true};
  ShortParameter errorRecoveryLevel_{"ErrorRecoveryLevel", 0};
  ShortParameter defaultTime2Wait_{"DefaultTime2Wait", 2};
  ShortParameter defaultTime2Retain_{"DefaultTime2Retain", 20};
  ShortParameter maxConnections_{"MaxConnections", 1};
  ShortParameter maxOutstandingR2t_{"MaxOutstandingR2T", 1};
  LongParameter maxRecvDataSegmentLength_{"MaxRecvDataSegmentLength", 131072, 1};
  LongParameter firstBurstLength_{"FirstBurstLength", 131072, 1};
  LongParameter maxBurstLength_{"MaxBurstLength", 131072, 1};
  DeclineParameter ofMarker_{"OFMarker", "OFMarkInt"};
  DeclineParameter ifMarker_{"IFMarker", "IFMarkInt"};

  // Every key in matching order.
  std::vector<ParameterBase*> keys_;
};

}  // namespace ISCSI
