#pragma once
// Shared helpers of the message tests: hex text, parse/relay through the lite runtime
// with the Partial calls only, protoc and python runs in a temp folder.
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/message_lite.h>

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_util.h"

namespace roundtrip {

// "0a 01 61" or "0a0161" -> bytes.
inline std::string Unhex(const std::string& text) {
  std::string out;
  int hi = -1;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    int v = std::isdigit(static_cast<unsigned char>(c))
                ? c - '0'
                : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<char>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

// bytes -> "0a 01 61".
inline std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

inline std::string Serialize(const google::protobuf::MessageLite& m) {
  std::string out;
  m.SerializePartialToString(&out);
  return out;
}

// Parses like the system's readers: no required-field test.
inline bool Parse(google::protobuf::MessageLite* m, const std::string& bytes) {
  return m->ParsePartialFromArray(bytes.data(), static_cast<int>(bytes.size()));
}

// Merges `bytes` into `m` as the system's framing and record readers do
// (MergePartialFromCodedStream): fields already in `m` stay unless overwritten.
inline bool Merge(google::protobuf::MessageLite* m, const std::string& bytes) {
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(bytes.data()),
                                            static_cast<int>(bytes.size()));
  return m->MergePartialFromCodedStream(&in);
}

// Parses `in` into a fresh object of the prototype's type and serialises it again.
inline bool Relay(const google::protobuf::MessageLite& prototype, const std::string& in,
                  std::string* out) {
  std::unique_ptr<google::protobuf::MessageLite> m(prototype.New());
  if (!Parse(m.get(), in)) return false;
  *out = Serialize(*m);
  return true;
}

// A fresh temp folder per call (mkdtemp under /tmp).
inline std::string MakeTempDir(const char* tag = "ferro") {
  std::string tmpl = std::string("/tmp/") + tag + "-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) return std::string();
  return std::string(buf.data());
}

inline void RemoveTree(const std::string& dir) {
  if (dir.size() > 5 && dir.compare(0, 5, "/tmp/") == 0) {
    pid_t pid = fork();
    if (pid == 0) {
      execl("/bin/rm", "rm", "-rf", dir.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    if (pid > 0) testutil::WaitChild(pid, nullptr, 60000);
  }
}

inline bool WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(f);
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// Runs argv (no shell) with optional stdin/stdout files; returns the exit status, -1 when it
// did not run.
inline int Run(const std::vector<std::string>& argv, const std::string& stdin_path = "",
               const std::string& stdout_path = "") {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (!stdin_path.empty() && !std::freopen(stdin_path.c_str(), "rb", stdin)) _exit(126);
    if (!stdout_path.empty() && !std::freopen(stdout_path.c_str(), "wb", stdout)) _exit(126);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  if (!testutil::WaitChild(pid, &status, 120000)) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The folder that holds the .proto files.
inline std::string ProtoDir() { return std::string(FERRO_SOURCE_DIR) + "/protocol"; }

// protoc --decode=<type> of `bytes`, as text ("" on failure).
inline std::string ProtocDecode(const std::string& type, const std::string& proto_file,
                                const std::string& bytes) {
  std::string dir = MakeTempDir("decode");
  std::string in = dir + "/in.bin", out = dir + "/out.txt";
  std::string text;
  if (WriteFile(in, bytes) &&
      Run({"protoc", "-I", ProtoDir(), "--decode=" + type, ProtoDir() + "/" + proto_file}, in,
          out) == 0) {
    text = ReadFile(out);
  }
  RemoveTree(dir);
  return text;
}

// protoc --encode=<type> of a text-format message ("" on failure).
inline std::string ProtocEncode(const std::string& type, const std::string& proto_file,
                                const std::string& text) {
  std::string dir = MakeTempDir("encode");
  std::string in = dir + "/in.txt", out = dir + "/out.bin";
  std::string bytes;
  if (WriteFile(in, text) &&
      Run({"protoc", "-I", ProtoDir(), "--encode=" + type, ProtoDir() + "/" + proto_file}, in,
          out) == 0) {
    bytes = ReadFile(out);
  }
  RemoveTree(dir);
  return bytes;
}

// Runs random_messages.py (second runtime) for the given .proto files into `out_dir`:
// files "<full type name>.<i>.bin". Returns the exit status.
inline int MakeRandomInstances(const std::string& out_dir, const std::vector<std::string>& protos,
                               int seed, int count) {
  std::vector<std::string> argv = {
      "/usr/bin/python3",
      std::string(FERRO_SOURCE_DIR) + "/tests/protocol/random_messages.py",
      "--proto-dir",
      ProtoDir(),
      "--out",
      out_dir,
      "--seed",
      std::to_string(seed),
      "--count",
      std::to_string(count)};
  argv.insert(argv.end(), protos.begin(), protos.end());
  return Run(argv);
}

// Names of the plain files in `dir`, sorted.
inline std::vector<std::string> ListFiles(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_type == DT_REG) names.push_back(e->d_name);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Full type name of a file written by MakeRandomInstances ("A.B.3.bin" -> "A.B").
inline std::string TypeNameOfInstanceFile(const std::string& file_name) {
  std::string name = file_name;
  for (int i = 0; i < 2; ++i) {
    std::size_t dot = name.rfind('.');
    if (dot == std::string::npos) return std::string();
    name.erase(dot);
  }
  return name;
}

// What relaying every instance file of a folder gave: the type of each file, how many
// lacked required fields, and the first failure ("" when every one came back unchanged).
struct RelayReport {
  std::vector<std::string> types;
  int incomplete = 0;
  std::string failure;
};

// Parses each file written by MakeRandomInstances with the C++ class of its type and
// checks that it serializes back to the same bytes.
inline RelayReport RelayInstanceFiles(
    const std::string& dir,
    const std::map<std::string, const google::protobuf::MessageLite*>& byName) {
  RelayReport report;
  for (const std::string& file : ListFiles(dir)) {
    const std::string type = TypeNameOfInstanceFile(file);
    auto it = byName.find(type);
    if (it == byName.end()) {
      report.failure = "no C++ class for " + type;
      break;
    }
    const std::string in = ReadFile(dir + "/" + file);
    std::unique_ptr<google::protobuf::MessageLite> m(it->second->New());
    if (!Parse(m.get(), in)) {
      report.failure = file + ": does not parse";
      break;
    }
    if (!m->IsInitialized()) ++report.incomplete;
    const std::string out = Serialize(*m);
    if (out != in) {
      report.failure = file + ": " + Hex(in) + " came back as " + Hex(out);
      break;
    }
    report.types.push_back(type);
  }
  return report;
}

}  // namespace roundtrip
