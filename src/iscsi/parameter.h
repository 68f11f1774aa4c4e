// Login and text keys that the portal understands, each with the rule that answers an offer.
// Answers are "key=value" items, each ended by a NUL, appended to one answer buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ISCSI {

// A declare stage that matches every login stage.
constexpr uint8_t kStageAny = 255;
// Room for the answer text of one connection that is not sent yet.
constexpr size_t kAnswerBufferSize = 8192;

// What every key offers the parameter set; the value type lives in Parameter<T>.
class ParameterBase {
 public:
  virtual ~ParameterBase() = default;
  // The item is longer than the key's "name=" and starts with it.
  virtual bool Matches(const char* item, size_t length) const;
  // Takes an offered item; writes any answer at answer + used. Bytes written, or -1.
  virtual int64_t Accept(const char* item, size_t length, char* answer, size_t used) = 0;
  // Writes the key's own item at answer + used. Bytes written, or -1.
  virtual int64_t Answer(char* answer, size_t used) = 0;

  const std::string& Name() const { return name_; }

 protected:
  explicit ParameterBase(const char* key) : name_(std::string(key) + "=") {}
  // Appends name + text + NUL; -1 ("Out of text response space...") when it does not fit.
  static int64_t WriteItem(const std::string& name, const char* text, char* answer, size_t used);
  // The offered value: the item after "name=".
  std::string ValueOf(const char* item, size_t length) const;

  std::string name_;  // the key with its "="
};

template <typename T>
class Parameter : public ParameterBase {
 public:
  const T& Value() const { return value_; }

 protected:
  Parameter(const char* key, T value) : ParameterBase(key), value_(value) {}
  T value_;
};

// Stores the offered text; never answers.
class StringParameter : public Parameter<std::string> {
 public:
  explicit StringParameter(const char* key) : Parameter(key, std::string()) {}
  int64_t Accept(const char* item, size_t length, char* answer, size_t used) override;
  int64_t Answer(char* answer, size_t used) override;
};

// "Yes"/"No", combined with the own value by AND or OR; the result becomes the value.
class BoolParameter : public Parameter<bool> {
 public:
  BoolParameter(const char* key, bool value, bool andRule)
      : Parameter(key, value), and_rule_(andRule) {}
  int64_t Accept(const char* item, size_t length, char* answer, size_t used) override;
  int64_t Answer(char* answer, size_t used) override;
  bool Answered() const { return answered_; }

 private:
  bool answered_ = false;
  bool proposed_ = false;
  bool and_rule_;
};

// A list offer that must contain "None"; answered "None".
class ListNoneParameter : public Parameter<bool> {
 public:
  explicit ListNoneParameter(const char* key) : Parameter(key, false) {}
  int64_t Accept(const char* item, size_t length, char* answer, size_t used) override;
  int64_t Answer(char* answer, size_t used) override;

 private:
  bool answered_ = false;
};

// Numbers (decimal, or hexadecimal after "0x") answered with the own value.
template <typename T>
class NumberParameter : public Parameter<T> {
 public:
  int64_t Accept(const char* item, size_t length, char* answer, size_t used) override;
  int64_t Answer(char* answer, size_t used) override;
  bool Answered() const { return answered_; }

 protected:
  NumberParameter(const char* key, T value) : Parameter<T>(key, value) {}
  bool answered_ = false;
};

class ShortParameter : public NumberParameter<unsigned short> {
 public:
  ShortParameter(const char* key, unsigned short value) : NumberParameter(key, value) {}
};

class LongParameter : public NumberParameter<unsigned int> {
 public:
  // declareStage: the login stage in which the key is declared unasked; 255 any stage.
  LongParameter(const char* key, unsigned int value, uint8_t declareStage)
      : NumberParameter(key, value), declare_stage_(declareStage) {}
  uint8_t DeclareStage() const { return declare_stage_; }

 private:
  uint8_t declare_stage_;
};

// A marker key and its interval key, both declined.
class DeclineParameter : public Parameter<bool> {
 public:
  DeclineParameter(const char* key, const char* intervalKey)
      : Parameter(key, false), second_(std::string(intervalKey) + "=") {}
  bool Matches(const char* item, size_t length) const override;
  int64_t Accept(const char* item, size_t length, char* answer, size_t used) override;
  int64_t Answer(char* answer, size_t used) override;
  bool Offered() const { return first_proposed_ || second_proposed_; }

 private:
  std::string second_;
  bool first_proposed_ = false;
  bool second_proposed_ = false;
  bool answered_ = false;
};

// Reads a number that must take the whole text and fit in `limit`; hexadecimal after "0x"
// when the text is longer than 2 characters.
bool ParseKeyNumber(const std::string& text, uint64_t limit, uint64_t* out);

}  // namespace ISCSI
