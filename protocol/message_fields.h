#pragma once
// Named accessors for message fields that keep their numbered names in the .proto files (peers
// rely on the tables as they stand) but whose meaning this code knows. Read and write such a
// field through these, so that a reader sees what it holds.
#include <cstdint>
#include <string>

#include "BackupProtocol.pb.h"
#include "PrimaryProtocol.pb.h"

// ---- Tape endpoint ----

// The device the endpoint names: the media changer of a library (when `devices` lists its
// drives) or the one drive. Also the second half of the tape manager's key.
inline const std::string& TapeDevicePath(const PrimaryProtocol::Request_TapeEndpoint& ep) {
  return ep.text_2();
}
inline void SetTapeDevicePath(PrimaryProtocol::Request_TapeEndpoint* ep, const std::string& path) {
  ep->set_text_2(path);
}

// ---- Backup repository endpoint ----

// The format word: the 32-bit value written into a tape's header when the tape is formatted (its
// format bit asks for that); two reserved values hand a job to the repository's manager.
inline uint32_t RepositoryFormatWord(const PrimaryProtocol::Request_BackupRepository& repo) {
  return repo.number_2();
}
inline bool HasRepositoryFormatWord(const PrimaryProtocol::Request_BackupRepository& repo) {
  return repo.has_number_2();
}
inline void SetRepositoryFormatWord(PrimaryProtocol::Request_BackupRepository* repo,
                                    uint32_t value) {
  repo->set_number_2(value);
}

// Second half of the repository manager's key (with `repository_id`).
inline const std::string& RepositoryManagerSubkey(
    const PrimaryProtocol::Request_BackupRepository& repo) {
  return repo.text_3();
}
inline void SetRepositoryManagerSubkey(PrimaryProtocol::Request_BackupRepository* repo,
                                       const std::string& subkey) {
  repo->set_text_3(subkey);
}

// The media id a formatted tape's header carries beside the repository id.
inline const std::string& RepositoryMediaId(const PrimaryProtocol::Request_BackupRepository& repo) {
  return repo.text_7();
}
inline void SetRepositoryMediaId(PrimaryProtocol::Request_BackupRepository* repo,
                                 const std::string& id) {
  repo->set_text_7(id);
}

// ---- Folder pair ----

// The pair's file count: the folder walker's count, the limit of its difference base, and the
// first file index of a folder image on tape (its header keeps it).
inline bool HasFolderFileCount(const PrimaryProtocol::Request_FoldersPair& pair) {
  return pair.has_number_8();
}
inline uint64_t FolderFileCount(const PrimaryProtocol::Request_FoldersPair& pair) {
  return pair.number_8();
}
inline void SetFolderFileCount(PrimaryProtocol::Request_FoldersPair* pair, uint64_t count) {
  pair->set_number_8(count);
}

// The number of items a folder restore from tape reads; a tape read needs it present.
inline bool HasFolderItemCount(const PrimaryProtocol::Request_FoldersPair& pair) {
  return pair.has_number_11();
}
inline uint64_t FolderItemCount(const PrimaryProtocol::Request_FoldersPair& pair) {
  return pair.number_11();
}
inline void SetFolderItemCount(PrimaryProtocol::Request_FoldersPair* pair, uint64_t count) {
  pair->set_number_11(count);
}
inline void ClearFolderItemCount(PrimaryProtocol::Request_FoldersPair* pair) {
  pair->clear_number_11();
}

// ---- Other endpoints ----

// The VMware host name that a job checks it can resolve before it starts.
inline const std::string& VmwareHostName(const PrimaryProtocol::Request_VMwareEndpoint& ep) {
  return ep.text_1();
}

// Memory in bytes that the Java process needs free before it is started; 0: no check.
inline uint64_t JavaRequiredMemory(const PrimaryProtocol::Request_JavaEndpoint& ep) {
  return ep.number_4();
}

// ---- Farlink requests ----

// The hello's text (it holds the password; wipe it after use) and, on a pin command, the new
// certificate's fingerprint: both travel in the request's field 20.
inline const std::string& FarlinkHelloText(const PrimaryProtocol::Request& request) {
  return request.text_20();
}
inline void SetFarlinkHelloText(PrimaryProtocol::Request* request, const std::string& text) {
  request->set_text_20(text);
}
inline std::string* MutableFarlinkHelloText(PrimaryProtocol::Request* request) {
  return request->mutable_text_20();
}
inline const std::string& FarlinkPinFingerprint(const PrimaryProtocol::Request& request) {
  return request.text_20();
}

// ---- Reports ----

// The reserved value of a disk's progress, copied from the worker's report.
inline void SetDiskProgressReserved(PrimaryProtocol::Status_ExecutionStats_DisksProgress* disk,
                                    uint64_t value) {
  disk->set_number_9(value);
}

// A tape's capacity in MiB, as the drive reports it: the whole and what is left.
inline uint64_t TapeCapacityMaximum(const PrimaryProtocol::Status_RepositoryContent& content) {
  return content.number_3();
}
inline uint64_t TapeCapacityRemaining(const PrimaryProtocol::Status_RepositoryContent& content) {
  return content.number_4();
}
inline void SetTapeCapacity(PrimaryProtocol::Status_RepositoryContent* content, uint64_t maximum,
                            uint64_t remaining) {
  content->set_number_3(maximum);
  content->set_number_4(remaining);
}

// ---- Recovery point ----

// The text a recovery point hands to the VM state of a tape listing.
inline const std::string& RecoveryPointVmText(const BackupProtocol::RecoveryPoint& rp) {
  return rp.text_3();
}
