/*
 * Reads one password line byte by byte into storage reserved beforehand, and wipes what it kept
 * when it refuses the line.
 */
#include "service/password_input.h"

#include <openssl/crypto.h>

bool ReadPasswordLine(FILE* in, std::string* password) {
  password->clear();
  // No reallocation leaves pieces of the password behind.
  password->reserve(kMaxPasswordLength + 1);
  int c;
  bool tooLong = false;
  while ((c = std::fgetc(in)) != EOF && c != '\n') {
    if (password->size() >= kMaxPasswordLength) {
      // The loop runs on to the line end, so the next read does not start inside this line.
      tooLong = true;
      continue;
    }
    password->push_back(static_cast<char>(c));
  }
  if (!password->empty() && password->back() == '\r') password->pop_back();
  if (tooLong || password->empty()) {
    if (!password->empty()) OPENSSL_cleanse(&(*password)[0], password->size());
    password->clear();
    return false;
  }
  return true;
}
