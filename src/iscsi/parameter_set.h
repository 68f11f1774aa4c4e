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

  const std::string& SessionType() const { return session_type_.Value(); }
  const std::string& SendTargets() const { return send_targets_.Value(); }
  const std::string& TargetName() const { return target_name_.Value(); }
  bool SendTargetsAsked() const { return send_targets_asked_; }
  const std::string& PortText() const { return port_text_; }

  // The accumulated answer; the session sends its first AnswerLength() bytes.
  const char* AnswerText() const { return answer_.get(); }
  size_t AnswerLength() const { return answer_length_; }
  void ResetAnswer() { answer_length_ = 0; }

 private:
  std::string port_text_;
  std::unique_ptr<char[]> answer_;
  size_t answer_length_ = 0;
  bool send_targets_asked_ = false;

  StringParameter session_type_{"SessionType"};
  StringParameter send_targets_{"SendTargets"};
  StringParameter initiator_name_{"InitiatorName"};
  StringParameter initiator_alias_{"InitiatorAlias"};
  StringParameter target_name_{"TargetName"};
  ListNoneParameter header_digest_{"HeaderDigest"};
  ListNoneParameter data_digest_{"DataDigest"};
  ListNoneParameter auth_method_{"AuthMethod"};
  BoolParameter data_pdu_in_order_{"DataPDUInOrder", true, false};
  BoolParameter data_sequence_in_order_{"DataSequenceInOrder", true, false};
  BoolParameter initial_r2t_{"InitialR2T", true, false};
  BoolParameter immediate_data_{"ImmediateData", false, true};
  ShortParameter error_recovery_level_{"ErrorRecoveryLevel", 0};
  ShortParameter default_time2_wait_{"DefaultTime2Wait", 2};
  ShortParameter default_time2_retain_{"DefaultTime2Retain", 20};
  ShortParameter max_connections_{"MaxConnections", 1};
  ShortParameter max_outstanding_r2t_{"MaxOutstandingR2T", 1};
  LongParameter max_recv_data_segment_length_{"MaxRecvDataSegmentLength", 131072, 1};
  LongParameter first_burst_length_{"FirstBurstLength", 131072, 1};
  LongParameter max_burst_length_{"MaxBurstLength", 131072, 1};
  DeclineParameter of_marker_{"OFMarker", "OFMarkInt"};
  DeclineParameter if_marker_{"IFMarker", "IFMarkInt"};

  // Every key in matching order.
  std::vector<ParameterBase*> keys_;
};

}  // namespace ISCSI
