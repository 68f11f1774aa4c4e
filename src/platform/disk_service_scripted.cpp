/*
 * Plays a disk service out of a text fixture. The parser turns the fixture's lines into a
 * DiskServiceModel, which sits in one State together with the call log and the hook. Callers go
 * from loader to service, then through enumerators to providers, packs, disks and volumes. These
 * objects hold just a State pointer and a textual key, and look their target up again when a
 * method runs, so they see earlier changes and answer kNotFound once it is gone. A service method
 * first goes through State::Call, which logs it and may return a planned failure before the model
 * is touched.
 */
#include "platform/disk_service_scripted.h"

#include <fcntl.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sstream>
#include <utility>

#include "platform/disk_service_fixture_format.h"
#include "platform/env.h"

namespace platform {

// The strings must match those the methods below pass to State::Call, since failures are matched
// by text. "Provider", "Pack", "Disk" and "Volume" stand for single steps of an enumeration, so a
// fixture can let a query succeed and then fail on one of its objects.
const char* const kScriptedCalls[] = {
    "CreateLoader",
    "LoadService",
    "WaitForReady",
    "QuerySoftwareProviders",
    "QueryUnallocatedDisks",
    "Reenumerate",
    "Provider",
    "QueryPacks",
    "CreatePack",
    "Pack",
    "PackProperties",
    "QueryDisks",
    "QueryVolumes",
    "MigrateDisks",
    "RemoveMissingDisk",
    "Disk",
    "DiskProperties",
    "ClearFlags",
    "Online",
    "Offline",
    "Volume",
    "VolumeProperties",
    "MountFolders",
    "GuidPathNames",
    "Mount",
    "Dismount",
    "Delete",
};
const size_t kScriptedCallCount = sizeof(kScriptedCalls) / sizeof(kScriptedCalls[0]);

namespace {

// Decimal, or hexadecimal after "0x"; at most 32 bits.
bool ParseNumber(const std::string& text, uint32_t* value) {
  // More than two characters are required, so a bare "0x" is taken as decimal and then refused at
  // the 'x'.
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const std::string digits = hex ? text.substr(2) : text;
  // Ten digits are enough for the largest decimal value, 4294967295, and keep strtoull far from
  // overflow in either base, so errno need not be checked.
  if (digits.empty() || digits.size() > 10) return false;
  // strtoull would accept a sign or leading blanks and stop quietly at trailing junk; checking
  // each character first rules that out.
  for (char c : digits)
    if (!(hex ? isxdigit(static_cast<unsigned char>(c)) : isdigit(static_cast<unsigned char>(c))))
      return false;
  const unsigned long long v = strtoull(digits.c_str(), nullptr, hex ? 16 : 10);
  // Ten digits can still exceed 32 bits: 4294967296 passes the length check and is refused here,
  // with *value left unwritten.
  if (v > 0xFFFFFFFFull) return false;
  *value = static_cast<uint32_t>(v);
  return true;
}

// Fields are split at white space, so an empty name cannot be written directly; the kNoName marker
// takes its place. For the same reason a name cannot contain a blank.
std::string NameField(const std::string& text) {
  return text == disk_fixture::kNoName ? std::string() : text;
}

// Used while parsing, so that a misspelt call name is reported as a bad line instead of becoming a
// failure that never matches.
bool KnownCall(const std::string& call) {
  for (size_t i = 0; i < kScriptedCallCount; ++i)
    if (call == kScriptedCalls[i]) return true;
  return false;
}

// The size check comes first because the later operands index up to f[4]. The comma expression
// puts the name assignment inside the && chain and yields true, so it cannot end the chain.
bool ParseDiskLine(const std::vector<std::string>& f, ScriptedDisk* disk) {
  return f.size() == 5 && ParseDiskServiceId(f[1], &disk->id) &&
         (disk->name = NameField(f[2]), true) && ParseNumber(f[3], &disk->status) &&
         ParseNumber(f[4], &disk->flags);
}

// Adds one split line to the model; f holds at least the keyword. *pack carries the current pack
// from line to line: disk and volume lines attach to it and are refused while it is null. An
// unknown keyword or a wrong field count gives false.
bool ParseLine(const std::vector<std::string>& f, DiskServiceModel* m, ScriptedPack** pack) {
  namespace fx = disk_fixture;
  const std::string& kw = f[0];
  if (kw == fx::kProvider) {
    if (f.size() != 2) return false;
    // A new provider has no packs yet, so the current pack is cleared. Otherwise a disk line
    // directly after it would land in the previous provider's last pack.
    m->providers.push_back(ScriptedProvider{f[1], {}});
    *pack = nullptr;
    return true;
  }
  if (kw == fx::kPack) {
    ScriptedPack p;
    if (m->providers.empty() || f.size() != 5 || !ParseDiskServiceId(f[1], &p.id) ||
        !ParseNumber(f[3], &p.status) || !ParseNumber(f[4], &p.flags))
      return false;
    p.name = NameField(f[2]);
    // The pointer is taken after the push, because growing the vector may move its elements. It
    // stays usable until the next pack line, which replaces it.
    m->providers.back().packs.push_back(std::move(p));
    *pack = &m->providers.back().packs.back();
    return true;
  }
  if (kw == fx::kDisk) {
    ScriptedDisk d;
    if (*pack == nullptr || !ParseDiskLine(f, &d)) return false;
    (*pack)->disks.push_back(std::move(d));
    return true;
  }
  // Needs no pack and leaves the current one alone, so disk lines after it still go to the same
  // pack.
  if (kw == fx::kUnallocated) {
    ScriptedDisk d;
    if (!ParseDiskLine(f, &d)) return false;
    m->unallocated.push_back(std::move(d));
    return true;
  }
  if (kw == fx::kVolume) {
    ScriptedVolume v;
    if (*pack == nullptr || f.size() < 3 || !ParseDiskServiceId(f[1], &v.id) ||
        !ParseNumber(f[2], &v.status))
      return false;
    // Whatever follows the status is a path; with exactly three fields the range is empty and the
    // volume has no paths.
    v.paths.assign(f.begin() + 3, f.end());
    (*pack)->volumes.push_back(std::move(v));
    return true;
  }
  if (kw == fx::kNewPack) {
    // Kept apart from the providers, so queries do not show it until CreatePack takes it. It does
    // not become the current pack either: a disk line that follows still belongs to the pack
    // before it.
    ScriptedPack p;
    if (f.size() != 3 || !ParseDiskServiceId(f[1], &p.id)) return false;
    p.name = NameField(f[2]);
    p.status = PackStatus::kOnline;
    m->newPacks.push_back(std::move(p));
    return true;
  }
  if (kw == fx::kFail) {
    ScriptedFailure fail;
    if (f.size() < 3 || f.size() > 4 || !KnownCall(f[1]) || !ParseNumber(f[2], &fail.result))
      return false;
    fail.call = f[1];
    if (f.size() == 4) {
      DiskServiceId id;
      // An id is rewritten in the form DiskServiceIdText gives, because State::Call compares keys
      // as text and the fixture may spell the id differently. Anything that does not parse as an
      // id, such as a provider name, is kept as written.
      fail.key = ParseDiskServiceId(f[3], &id) ? DiskServiceIdText(id) : f[3];
    }
    m->failures.push_back(std::move(fail));
    return true;
  }
  if (kw == fx::kReboot) {
    if (f.size() != 1) return false;
    m->rebootNeeded = true;
    return true;
  }
  return false;
}

}  // namespace

// Builds a local model and moves it out at the end, so a bad line leaves *model as it was. badLine
// may be null and is written just for a bad line.
bool ParseDiskServiceFixture(const std::string& text, DiskServiceModel* model, size_t* badLine) {
  DiskServiceModel m;
  ScriptedPack* pack = nullptr;
  std::istringstream lines(text);
  std::string line;
  size_t number = 0;
  while (std::getline(lines, line)) {
    // Counted before blank and comment lines are skipped, so the reported number is the line's
    // position in the text.
    ++number;
    // Checked before the comment is cut off, so comment text counts towards the limit.
    if (line.size() > disk_fixture::kMaxLineLength) {
      if (badLine) *badLine = number;
      return false;
    }
    const size_t comment = line.find(disk_fixture::kComment);
    if (comment != std::string::npos) line.resize(comment);
    std::istringstream words(line);
    std::vector<std::string> fields;
    for (std::string w; words >> w;) fields.push_back(w);
    if (fields.empty()) continue;
    if (!ParseLine(fields, &m, &pack)) {
      if (badLine) *badLine = number;
      return false;
    }
  }
  *model = std::move(m);
  return true;
}

// ---- the played service ----

struct ScriptedDiskService::State {
  DiskServiceModel model;
  std::vector<std::string> calls;
  // May be empty, in which case calls go ahead without it.
  std::function<void(const std::string&)> hook;

  // Records the call and answers the failure the fixture plans for it, or 0.
  uint32_t Call(const char* call, const std::string& key = std::string(),
                const std::string& detail = std::string()) {
    // The record is the call, key and detail joined by blanks, with empty parts left out, for
    // example "Delete ID force".
    std::string record = call;
    if (!key.empty()) record += " " + key;
    if (!detail.empty()) record += " " + detail;
    calls.push_back(record);
    // The hook runs before the failures are searched and before the caller looks up its object, so
    // what it changes in the model already affects this call.
    if (hook) hook(record);
    // The first match in fixture order wins, so a failure for one key must stand before a keyless
    // one for the same call to have effect. Entries are not used up: the call fails again on every
    // repeat. The detail plays no part in the match.
    for (const ScriptedFailure& f : model.failures)
      if (f.call == call && (f.key.empty() || f.key == key)) return f.result;
    return DiskServiceResult::kOk;
  }

  ScriptedProvider* FindProvider(const std::string& name) {
    for (ScriptedProvider& p : model.providers)
      if (p.name == name) return &p;
    return nullptr;
  }
  // Searches across providers, so a pack can be found from its id alone; owner is written just on
  // a hit. The pointers lead into vectors and hold until packs are added or erased, which is why
  // callers keep ids instead.
  ScriptedPack* FindPack(const std::string& id, ScriptedProvider** owner = nullptr) {
    for (ScriptedProvider& p : model.providers)
      for (ScriptedPack& k : p.packs)
        if (DiskServiceIdText(k.id) == id) {
          if (owner) *owner = &p;
          return &k;
        }
    return nullptr;
  }
  // Covers unallocated disks as well as those in packs, so a Disk object keeps working after its
  // disk has migrated to another pack.
  ScriptedDisk* FindDisk(const std::string& id) {
    for (ScriptedDisk& d : model.unallocated)
      if (DiskServiceIdText(d.id) == id) return &d;
    for (ScriptedProvider& p : model.providers)
      for (ScriptedPack& k : p.packs)
        for (ScriptedDisk& d : k.disks)
          if (DiskServiceIdText(d.id) == id) return &d;
    return nullptr;
  }
  // The owner lets Volume::Delete erase the volume from the pack that holds it now, which may
  // differ from the one it was listed in.
  ScriptedVolume* FindVolume(const std::string& id, ScriptedPack** owner = nullptr) {
    for (ScriptedProvider& p : model.providers)
      for (ScriptedPack& k : p.packs)
        for (ScriptedVolume& v : k.volumes)
          if (DiskServiceIdText(v.id) == id) {
            if (owner) *owner = &k;
            return &v;
          }
    return nullptr;
  }
};

namespace {

using State = ScriptedDiskService::State;

// Reads the objects named at query time; each Next is a call of its own that can fail.
template <class T>
class KeyEnum : public DiskServiceEnum<T> {
 public:
  using Make = std::unique_ptr<T> (*)(State*, const std::string&);
  // The keys are a snapshot from the query. Later additions do not show up, and an object removed
  // meanwhile is still handed out, but its own methods then answer kNotFound.
  KeyEnum(State* state, const char* call, std::vector<std::string> keys, Make make)
      : state_(state), call_(call), keys_(std::move(keys)), make_(make) {}
  uint32_t Next(std::unique_ptr<T>* object) override {
    object->reset();
    // Reaching the end is not recorded as a call and cannot be made to fail.
    if (at_ >= keys_.size()) return DiskServiceResult::kNoMore;
    // The position moves on before the call is made, so after a planned failure the following Next
    // goes to the next object instead of repeating the failed one.
    const std::string& key = keys_[at_++];
    const uint32_t rc = state_->Call(call_, key);
    if (rc != DiskServiceResult::kOk) return rc;
    *object = make_(state_, key);
    return *object ? DiskServiceResult::kOk : DiskServiceResult::kOutOfMemory;
  }

 private:
  // Not owned. The State belongs to the ScriptedDiskService, which must outlive the enumerators
  // and objects made from it.
  State* state_;
  const char* call_;
  std::vector<std::string> keys_;
  Make make_;
  size_t at_ = 0;
};

template <class T>
uint32_t MakeEnum(State* state, const char* call, std::vector<std::string> keys,
                  typename KeyEnum<T>::Make make, std::unique_ptr<DiskServiceEnum<T>>* out) {
  // The nothrow form gives null when memory runs out, so the caller gets kOutOfMemory as a result
  // code and not an exception.
  out->reset(new (std::nothrow) KeyEnum<T>(state, call, std::move(keys), make));
  return *out ? DiskServiceResult::kOk : DiskServiceResult::kOutOfMemory;
}

class Disk : public DiskServiceDisk {
 public:
  Disk(State* s, std::string id) : s_(s), id_(std::move(id)) {}
  static std::unique_ptr<DiskServiceDisk> Make(State* s, const std::string& id) {
    return std::unique_ptr<DiskServiceDisk>(new (std::nothrow) Disk(s, id));
  }
  uint32_t Properties(DiskProperties* p) override {
    return With("DiskProperties", [p](ScriptedDisk* d) {
      *p = DiskProperties{d->id, d->name, d->status, d->flags};
    });
  }
  uint32_t ClearFlags(uint32_t flags) override {
    // Clears just the bits given and keeps the rest: flags 0x5 with 0x4 cleared leaves 0x1.
    return With("ClearFlags", [flags](ScriptedDisk* d) { d->flags &= ~flags; });
  }
  uint32_t Online() override {
    return With("Online", [](ScriptedDisk* d) { d->status = DiskStatus::kOnline; });
  }
  uint32_t Offline() override {
    return With("Offline", [](ScriptedDisk* d) { d->status = DiskStatus::kOffline; });
  }

 private:
  // Shared course of the disk methods: record, planned failure, lookup, then act. A planned
  // failure therefore leaves the disk unchanged, and a disk that has vanished is still recorded as
  // asked for before kNotFound is returned.
  template <class F>
  uint32_t With(const char* call, F act) {
    const uint32_t rc = s_->Call(call, id_);
    if (rc != DiskServiceResult::kOk) return rc;
    ScriptedDisk* d = s_->FindDisk(id_);
    if (d == nullptr) return DiskServiceResult::kNotFound;
    act(d);
    return DiskServiceResult::kOk;
  }
  State* s_;
  std::string id_;
};

class VolumeNames : public DiskServiceVolumeNames {
 public:
  VolumeNames(State* s, std::string id) : s_(s), id_(std::move(id)) {}
  uint32_t GuidPathNames(std::vector<std::string>* names) override {
    names->clear();
    const uint32_t rc = s_->Call("GuidPathNames", id_);
    if (rc != DiskServiceResult::kOk) return rc;
    ScriptedVolume* v = s_->FindVolume(id_);
    if (v == nullptr) return DiskServiceResult::kNotFound;
    *names = v->paths;
    return DiskServiceResult::kOk;
  }

 private:
  State* s_;
  std::string id_;
};

class Volume : public DiskServiceVolume {
 public:
  Volume(State* s, std::string id) : s_(s), id_(std::move(id)) {}
  static std::unique_ptr<DiskServiceVolume> Make(State* s, const std::string& id) {
    return std::unique_ptr<DiskServiceVolume>(new (std::nothrow) Volume(s, id));
  }
  uint32_t Properties(VolumeProperties* p) override {
    return With("VolumeProperties", [p](ScriptedVolume* v, ScriptedPack*) {
      *p = VolumeProperties{v->id, v->status};
    });
  }
  // Does not look the volume up. If it is gone, the names object is still made and GuidPathNames
  // is what answers kNotFound.
  uint32_t MountFolders(std::unique_ptr<DiskServiceVolumeNames>* names) override {
    names->reset();
    const uint32_t rc = s_->Call("MountFolders", id_);
    if (rc != DiskServiceResult::kOk) return rc;
    names->reset(new (std::nothrow) VolumeNames(s_, id_));
    return *names ? DiskServiceResult::kOk : DiskServiceResult::kOutOfMemory;
  }
  uint32_t Mount() override {
    return With("Mount",
                [](ScriptedVolume* v, ScriptedPack*) { v->status = VolumeStatus::kOnline; });
  }
  uint32_t Dismount(bool force, bool permanent) override {
    // Both options go into the record alone, as "force permanent" when both are set; the volume
    // ends up offline either way.
    const std::string detail = std::string(force ? "force" : "") + (permanent ? " permanent" : "");
    return With(
        "Dismount", [](ScriptedVolume* v, ScriptedPack*) { v->status = VolumeStatus::kOffline; },
        detail);
  }
  uint32_t Delete(bool force) override {
    // The lambda gets its own copy of the id, which does not depend on the volume being erased.
    const std::string id = id_;
    return With(
        "Delete",
        [id](ScriptedVolume*, ScriptedPack* pack) {
          for (size_t i = 0; i < pack->volumes.size(); ++i)
            if (DiskServiceIdText(pack->volumes[i].id) == id) {
              // Destroys the volume that v in With points to, so With must not use v after act
              // returns. The loop stops here because the erase shifts the remaining elements.
              pack->volumes.erase(pack->volumes.begin() + static_cast<std::ptrdiff_t>(i));
              break;
            }
        },
        force ? "force" : "");
  }

 private:
  // Like the disk version, but also passes the owning pack and adds a detail to the record.
  template <class F>
  uint32_t With(const char* call, F act, const std::string& detail = std::string()) {
    const uint32_t rc = s_->Call(call, id_, detail);
    if (rc != DiskServiceResult::kOk) return rc;
    ScriptedPack* pack = nullptr;
    ScriptedVolume* v = s_->FindVolume(id_, &pack);
    if (v == nullptr) return DiskServiceResult::kNotFound;
    act(v, pack);
    return DiskServiceResult::kOk;
  }
  State* s_;
  std::string id_;
};

class Pack : public DiskServicePack {
 public:
  Pack(State* s, std::string id) : s_(s), id_(std::move(id)) {}
  static std::unique_ptr<DiskServicePack> Make(State* s, const std::string& id) {
    return std::unique_ptr<DiskServicePack>(new (std::nothrow) Pack(s, id));
  }
  uint32_t Properties(PackProperties* p) override {
    const uint32_t rc = s_->Call("PackProperties", id_);
    if (rc != DiskServiceResult::kOk) return rc;
    ScriptedPack* k = s_->FindPack(id_);
    if (k == nullptr) return DiskServiceResult::kNotFound;
    *p = PackProperties{k->id, k->name, k->status, k->flags};
    return DiskServiceResult::kOk;
  }
  uint32_t QueryDisks(std::unique_ptr<DiskServiceEnum<DiskServiceDisk>>* out) override {
    out->reset();
    const uint32_t rc = s_->Call("QueryDisks", id_);
    if (rc != DiskServiceResult::kOk) return rc;
    ScriptedPack* k = s_->FindPack(id_);
    if (k == nullptr) return DiskServiceResult::kNotFound;
    std::vector<std::string> keys;
    for (const ScriptedDisk& d : k->disks) keys.push_back(DiskServiceIdText(d.id));
    return MakeEnum<DiskServiceDisk>(s_, "Disk", std::move(keys), &Disk::Make, out);
  }
  uint32_t QueryVolumes(std::unique_ptr<DiskServiceEnum<DiskServiceVolume>>* out) override {
    out->reset();
    const uint32_t rc = s_->Call("QueryVolumes", id_);
    if (rc != DiskServiceResult::kOk) return rc;
    ScriptedPack* k = s_->FindPack(id_);
    if (k == nullptr) return DiskServiceResult::kNotFound;
    std::vector<std::string> keys;
    for (const ScriptedVolume& v : k->volumes) keys.push_back(DiskServiceIdText(v.id));
    return MakeEnum<DiskServiceVolume>(s_, "Volume", std::move(keys), &Volume::Make, out);
  }
  // Moves disks from this pack to the target, which may belong to another provider. results needs
  // room for count entries and is filled only once both packs are found; a planned failure or an
  // unknown pack leaves it unwritten.
  uint32_t MigrateDisks(const DiskServiceId* disks, size_t count, const DiskServiceId& target,
                        bool force, bool queryOnly, uint32_t* results,
                        bool* rebootNeeded) override {
    std::string detail = "to " + DiskServiceIdText(target);
    for (size_t i = 0; i < count; ++i) detail += " " + DiskServiceIdText(disks[i]);
    if (force) detail += " force";
    if (queryOnly) detail += " query";
    *rebootNeeded = false;
    const uint32_t rc = s_->Call("MigrateDisks", id_, detail);
    if (rc != DiskServiceResult::kOk) return rc;
    ScriptedPack* dest = s_->FindPack(DiskServiceIdText(target));
    ScriptedProvider* owner = nullptr;
    ScriptedPack* from = s_->FindPack(id_, &owner);
    // A move onto itself is refused too. The loop below relies on this: it appends to dest while
    // reading from the other pack's vector.
    if (dest == nullptr || from == nullptr || dest == from) return DiskServiceResult::kNotFound;
    for (size_t i = 0; i < count; ++i) {
      // Stays in place when the disk is not in this pack, so one unknown id does not stop the
      // others from moving.
      results[i] = DiskServiceResult::kNotFound;
      for (size_t j = 0; j < from->disks.size(); ++j) {
        if (from->disks[j].id != disks[i]) continue;
        results[i] = DiskServiceResult::kOk;
        // A query fills in the results but leaves both packs as they are.
        if (!queryOnly) {
          dest->disks.push_back(from->disks[j]);
          from->disks.erase(from->disks.begin() + static_cast<std::ptrdiff_t>(j));
        }
        break;
      }
    }
    // A pack left without disks joins its volumes to the target and is gone.
    if (!queryOnly && from->disks.empty()) {
      for (ScriptedVolume& v : from->volumes) dest->volumes.push_back(std::move(v));
      for (size_t i = 0; i < owner->packs.size(); ++i)
        if (&owner->packs[i] == from) {
          // Comes last because it destroys *from and shifts the packs behind it, so neither from
          // nor dest may be used afterwards.
          owner->packs.erase(owner->packs.begin() + static_cast<std::ptrdiff_t>(i));
          break;
        }
    }
    *rebootNeeded = s_->model.rebootNeeded;
    return DiskServiceResult::kOk;
  }
  uint32_t RemoveMissingDisk(const DiskServiceId& disk) override {
    const std::string key = DiskServiceIdText(disk);
    // The key is the disk's id, not the pack's, so a fixture failure for this call has to name the
    // disk. The pack appears only in the detail.
    const uint32_t rc = s_->Call("RemoveMissingDisk", key, "from " + id_);
    if (rc != DiskServiceResult::kOk) return rc;
    ScriptedPack* k = s_->FindPack(id_);
    if (k == nullptr) return DiskServiceResult::kNotFound;
    // Both id and status must match: a disk that is present but not marked kMissing stays and
    // gives kNotFound.
    for (size_t i = 0; i < k->disks.size(); ++i)
      if (k->disks[i].id == disk && k->disks[i].status == DiskStatus::kMissing) {
        k->disks.erase(k->disks.begin() + static_cast<std::ptrdiff_t>(i));
        return DiskServiceResult::kOk;
      }
    return DiskServiceResult::kNotFound;
  }

 private:
  State* s_;
  std::string id_;
};

class Provider : public DiskServiceProvider {
 public:
  Provider(State* s, std::string name) : s_(s), name_(std::move(name)) {}
  static std::unique_ptr<DiskServiceProvider> Make(State* s, const std::string& name) {
    return std::unique_ptr<DiskServiceProvider>(new (std::nothrow) Provider(s, name));
  }
  uint32_t QueryPacks(std::unique_ptr<DiskServiceEnum<DiskServicePack>>* out) override {
    out->reset();
    const uint32_t rc = s_->Call("QueryPacks", name_);
    if (rc != DiskServiceResult::kOk) return rc;
    ScriptedProvider* p = s_->FindProvider(name_);
    if (p == nullptr) return DiskServiceResult::kNotFound;
    std::vector<std::string> keys;
    for (const ScriptedPack& k : p->packs) keys.push_back(DiskServiceIdText(k.id));
    return MakeEnum<DiskServicePack>(s_, "Pack", std::move(keys), &Pack::Make, out);
  }
  uint32_t CreatePack(std::unique_ptr<DiskServicePack>* out) override {
    out->reset();
    const uint32_t rc = s_->Call("CreatePack", name_);
    if (rc != DiskServiceResult::kOk) return rc;
    ScriptedProvider* p = s_->FindProvider(name_);
    // Each creation uses up one pack prepared by the fixture; when none is left, the creation
    // fails.
    if (p == nullptr || s_->model.newPacks.empty()) return DiskServiceResult::kFailed;
    // The front entry is taken, then erased, so packs come out in fixture order. From here on the
    // provider's QueryPacks lists it too.
    p->packs.push_back(std::move(s_->model.newPacks.front()));
    s_->model.newPacks.erase(s_->model.newPacks.begin());
    *out = Pack::Make(s_, DiskServiceIdText(p->packs.back().id));
    return *out ? DiskServiceResult::kOk : DiskServiceResult::kOutOfMemory;
  }

 private:
  State* s_;
  std::string name_;
};

class Service : public DiskService {
 public:
  explicit Service(State* s) : s_(s) {}
  // Does not wait: it returns at once with kOk or the planned failure. A test that needs something
  // to happen during the wait does it from the hook.
  uint32_t WaitForReady() override { return s_->Call("WaitForReady"); }
  uint32_t QuerySoftwareProviders(
      std::unique_ptr<DiskServiceEnum<DiskServiceProvider>>* out) override {
    out->reset();
    const uint32_t rc = s_->Call("QuerySoftwareProviders");
    if (rc != DiskServiceResult::kOk) return rc;
    std::vector<std::string> keys;
    for (const ScriptedProvider& p : s_->model.providers) keys.push_back(p.name);
    return MakeEnum<DiskServiceProvider>(s_, "Provider", std::move(keys), &Provider::Make, out);
  }
  uint32_t QueryUnallocatedDisks(std::unique_ptr<DiskServiceEnum<DiskServiceDisk>>* out) override {
    out->reset();
    const uint32_t rc = s_->Call("QueryUnallocatedDisks");
    if (rc != DiskServiceResult::kOk) return rc;
    std::vector<std::string> keys;
    for (const ScriptedDisk& d : s_->model.unallocated) keys.push_back(DiskServiceIdText(d.id));
    return MakeEnum<DiskServiceDisk>(s_, "Disk", std::move(keys), &Disk::Make, out);
  }
  // Changes nothing in the model; it is there to be recorded and to fail on request.
  uint32_t Reenumerate() override { return s_->Call("Reenumerate"); }

 private:
  State* s_;
};

class Loader : public DiskServiceLoader {
 public:
  explicit Loader(State* s) : s_(s) {}
  uint32_t LoadService(const std::string& machine, std::unique_ptr<DiskService>* out) override {
    out->reset();
    // The machine name serves only as the key, so a failure can be planned for one machine.
    // Whatever the name, the service works on the same State.
    const uint32_t rc = s_->Call("LoadService", machine);
    if (rc != DiskServiceResult::kOk) return rc;
    out->reset(new (std::nothrow) Service(s_));
    return *out ? DiskServiceResult::kOk : DiskServiceResult::kOutOfMemory;
  }

 private:
  State* s_;
};

}  // namespace

ScriptedDiskService::ScriptedDiskService() : state_(new State) {}
ScriptedDiskService::~ScriptedDiskService() = default;

// Replaces the model alone: the recorded calls and the hook stay. Objects handed out earlier go on
// working by looking their keys up in the new model.
bool ScriptedDiskService::LoadText(const std::string& text, size_t* badLine) {
  return ParseDiskServiceFixture(text, &state_->model, badLine);
}

// When the file cannot be opened or read, false comes back with *badLine untouched, so a caller
// can tell this from a bad line by presetting it.
bool ScriptedDiskService::LoadFixture(const std::string& path, size_t* badLine) {
  Env* env = Env::Current();
  const int fd = env->Open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return false;
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = env->Read(fd, buf, sizeof(buf))) > 0) text.append(buf, static_cast<size_t>(n));
  // Closed before the read result is checked, so a failed read does not leak the descriptor.
  env->Close(fd);
  if (n < 0) return false;
  return LoadText(text, badLine);
}

const std::vector<std::string>& ScriptedDiskService::Calls() const { return state_->calls; }

size_t ScriptedDiskService::CountCalls(const std::string& call) const {
  size_t count = 0;
  // The blank after the name keeps longer names out: "Disk" counts "Disk ID" but not
  // "DiskProperties ID".
  for (const std::string& c : state_->calls)
    if (c == call || c.compare(0, call.size() + 1, call + " ") == 0) ++count;
  return count;
}

void ScriptedDiskService::SetCallHook(std::function<void(const std::string&)> hook) {
  // Replaces the earlier hook; an empty function turns it off.
  state_->hook = std::move(hook);
}

// A reference to the live model, so later calls show through it; copy it to compare before and
// after.
const DiskServiceModel& ScriptedDiskService::Model() const { return state_->model; }

uint32_t ScriptedDiskService::CreateLoader(std::unique_ptr<DiskServiceLoader>* loader) {
  loader->reset();
  const uint32_t rc = state_->Call("CreateLoader");
  if (rc != DiskServiceResult::kOk) return rc;
  // Loaders share this object's State, so calls made through different ones end up in one log and
  // act on one model.
  loader->reset(new (std::nothrow) Loader(state_.get()));
  return *loader ? DiskServiceResult::kOk : DiskServiceResult::kOutOfMemory;
}

}  // namespace platform
