/*
 * Answers the key and value items an iSCSI peer proposes. Matches tells whether an item belongs to
 * a parameter, Accept takes the offered value, and Answer writes the reply through WriteItem into
 * a buffer shared by the parameters. Boolean, list and number keys answer from within Accept;
 * string and declined keys only store the offer there and write when Answer is called. Accept and
 * Answer return the bytes appended, 0 for none, or -1 on error.
 */
#include "iscsi/parameter.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/logger.h"

namespace ISCSI {

namespace {

constexpr char kYes[] = "Yes";
constexpr char kNo[] = "No";
constexpr char kNone[] = "None";
constexpr char kIrrelevant[] = "Irrelevant";
constexpr char kReject[] = "Reject";

}  // namespace

// Takes decimal or 0x hexadecimal without sign or spaces, and leaves `out` untouched on failure.
// "0x1F" gives 1 * 16 + 15 = 31, while a bare "0x" is read as decimal and refused at the x.
bool ParseKeyNumber(const std::string& text, uint64_t limit, uint64_t* out) {
  size_t at = 0;
  unsigned base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    at = 2;
  }
  if (at >= text.size()) return false;
  uint64_t value = 0;
  for (; at < text.size(); ++at) {
    const char c = text[at];
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = unsigned(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = unsigned(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = unsigned(c - 'A' + 10);
    } else {
      return false;
    }
    value = value * base + digit;
    // Tested after each digit, so with the limits of at most 32 bits used below the 64-bit value
    // cannot wrap. With limit 65535, "65536" fails at its last digit.
    if (value > limit) return false;
  }
  *out = value;
  return true;
}

bool ParameterBase::Matches(const char* item, size_t length) const {
  // Strictly longer, so a key with an empty value does not match.
  return length > name_.size() && memcmp(item, name_.data(), name_.size()) == 0;
}

std::string ParameterBase::ValueOf(const char* item, size_t length) const {
  // Needs a prior match, otherwise the subtraction could wrap.
  return std::string(item + name_.size(), length - name_.size());
}

int64_t ParameterBase::WriteItem(const std::string& name, const char* text, char* answer,
                                 size_t used) {
  const size_t textLength = strlen(text);
  // The extra byte is the NUL that ends each item, and the result counts it: "InitialR2T=" with
  // "Yes" takes 11 + 3 + 1 = 15. No separator is added, so the name has to bring its own "=".
  const size_t need = name.size() + textLength + 1;
  if (used > kAnswerBufferSize || need > kAnswerBufferSize - used) {
    LOG_ERROR(LogSource::Iscsi, "Out of text response space...");
    return -1;
  }
  char* at = answer + used;
  memcpy(at, name.data(), name.size());
  memcpy(at + name.size(), text, textLength);
  at[name.size() + textLength] = '\0';
  return int64_t(need);
}

// ---------------------------------------------------------------- StringParameter

int64_t StringParameter::Accept(const char* item, size_t length, char*, size_t) {
  value_ = ValueOf(item, length);
  return 0;
}

int64_t StringParameter::Answer(char* answer, size_t used) {
  return WriteItem(name_, value_.c_str(), answer, used);
}

// ---------------------------------------------------------------- BoolParameter

int64_t BoolParameter::Accept(const char* item, size_t length, char* answer, size_t used) {
  const std::string offered = ValueOf(item, length);
  if (offered != kYes && offered != kNo) {
    LOG_ERROR(LogSource::Iscsi, "Proposed option \"%s\" boolean value \"%s\" is not understood...",
              name_.c_str(), offered.c_str());
    return -1;
  }
  proposed_ = offered == kYes;
  // With the AND rule a No from either side wins, with the OR rule a Yes does. The outcome
  // replaces value_, so Answer sends what was agreed.
  value_ = and_rule_ ? (value_ && proposed_) : (value_ || proposed_);
  return Answer(answer, used);
}

int64_t BoolParameter::Answer(char* answer, size_t used) {
  const int64_t n = WriteItem(name_, value_ ? kYes : kNo, answer, used);
  if (n > 0) answered_ = true;
  return n;
}

// ---------------------------------------------------------------- ListNoneParameter

int64_t ListNoneParameter::Accept(const char* item, size_t length, char* answer, size_t used) {
  const std::string offered = ValueOf(item, length);
  // The offer may list other choices too, as in "CRC32C,None"; None is picked whatever its place.
  if (offered.find(kNone) == std::string::npos) {
    LOG_ERROR(LogSource::Iscsi, "List option \"%s\" does not propose 'None' (\"%s\")...",
              name_.c_str(), offered.c_str());
    return -1;
  }
  return Answer(answer, used);
}

int64_t ListNoneParameter::Answer(char* answer, size_t used) {
  const int64_t n = WriteItem(name_, kNone, answer, used);
  if (n > 0) answered_ = true;
  return n;
}

// ---------------------------------------------------------------- numbers

template <typename T>
int64_t NumberParameter<T>::Accept(const char* item, size_t length, char* answer, size_t used) {
  const std::string offered = this->ValueOf(item, length);
  uint64_t number = 0;
  if (!ParseKeyNumber(offered, uint64_t(T(~T(0))), &number)) {
    // An irrelevant key is no error and gets no answer.
    if (offered == kIrrelevant) {
      LOG_DEBUG(LogSource::Iscsi, "Proposed option \"%s\" value is not relevant...",
                this->name_.c_str());
      return 0;
    }
    LOG_ERROR(LogSource::Iscsi, "Proposed option \"%s\" value \"%s\" is not correct...",
              this->name_.c_str(), offered.c_str());
    return -1;
  }
  return Answer(answer, used);
}

template <typename T>
int64_t NumberParameter<T>::Answer(char* answer, size_t used) {
  char text[16];
  const bool isShort = sizeof(T) == sizeof(unsigned short);
  const int n = isShort
                    ? snprintf(text, sizeof text, "%hu", static_cast<unsigned short>(this->value_))
                    : snprintf(text, sizeof text, "%u", static_cast<unsigned int>(this->value_));
  // 65535 has 5 digits and 4294967295 has 10, so either fits the buffer with its NUL.
  if (n < 0 || n > (isShort ? 5 : 10)) {
    if (isShort) {
      LOG_ERROR(LogSource::Iscsi, "Failed to write short integer value (%d)...", errno);
    } else {
      LOG_ERROR(LogSource::Iscsi, "Failed to write long integer value (%d)...", errno);
    }
    return -1;
  }
  const int64_t written = this->WriteItem(this->name_, text, answer, used);
  if (written > 0) answered_ = true;
  return written;
}

// The template bodies are in this source file, so the types used elsewhere have to be instantiated
// here.
template class NumberParameter<unsigned short>;
template class NumberParameter<unsigned int>;

// ---------------------------------------------------------------- DeclineParameter

bool DeclineParameter::Matches(const char* item, size_t length) const {
  if (ParameterBase::Matches(item, length)) return true;
  return length > second_.size() && memcmp(item, second_.data(), second_.size()) == 0;
}

// Only remembers the offers, since the answer to the second key depends on the first and they may
// come in either order.
int64_t DeclineParameter::Accept(const char* item, size_t length, char*, size_t) {
  if (ParameterBase::Matches(item, length)) {
    first_proposed_ = true;
    value_ = ValueOf(item, length) == kYes;
  } else {
    second_proposed_ = true;
  }
  return 0;
}

// A Yes for the first key is answered No, and the second key, if offered, Irrelevant. Without that
// Yes an offered second key gets Reject. If neither case applies, nothing is written and the
// result is 0.
int64_t DeclineParameter::Answer(char* answer, size_t used) {
  int64_t total = 0;
  if (first_proposed_ && value_) {
    const int64_t n = WriteItem(name_, kNo, answer, used);
    if (n < 0) return -1;
    total += n;
    if (second_proposed_) {
      // Placed behind the first item; if it does not fit, the whole call fails and answered_ is
      // not set.
      const int64_t m = WriteItem(second_, kIrrelevant, answer, used + size_t(total));
      if (m < 0) return -1;
      total += m;
    }
  } else if (second_proposed_) {
    const int64_t n = WriteItem(second_, kReject, answer, used);
    if (n < 0) return -1;
    total += n;
  }
  if (total > 0) answered_ = true;
  return total;
}

}  // namespace ISCSI
