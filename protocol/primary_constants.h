// Named values of the control protocol: request types, status codes, option bits.
// Status states are the generated enum PrimaryProtocol::StatusState (STATE_ACCEPTED ...
// STATE_IDLE).
#pragma once

#include <cstdint>

// ---- Request types (Request field 2) ----
constexpr uint32_t kPingCommand = 0;
constexpr uint32_t kCancelCommand = 1;
constexpr uint32_t kExecuteCommand = 2;
constexpr uint32_t kIndexObjectsCommand = 10;
constexpr uint32_t kProxyConnectCommand = 11;
constexpr uint32_t kCreateSnapshotCommand = 12;
constexpr uint32_t kDeleteSnapshotCommand = 13;
constexpr uint32_t kLinuxActionCommand = 14;
constexpr uint32_t kAttachCommand = 15;
constexpr uint32_t kJobCommandFirst = 16;  // job types 16..19, and 20 in the Linux build
constexpr uint32_t kJobCommand16 = 16;
constexpr uint32_t kJobCommand17 = 17;
constexpr uint32_t kJobCommand18 = 18;
constexpr uint32_t kJobCommand19 = 19;
constexpr uint32_t kJobCommand20 = 20;
constexpr uint32_t kInitEndpointCommand = 32;
constexpr uint32_t kListRepositoryCommand = 33;
constexpr uint32_t kDetachEndpointCommand = 40;
constexpr uint32_t kDiscoverTapeDevicesCommand = 42;
constexpr uint32_t kManageCartridgeCommand = 43;
constexpr uint32_t kDeleteRepositoryCommand = 47;
constexpr uint32_t kReadObjectCommand = 48;
constexpr uint32_t kStoreObjectCommand = 50;
constexpr uint32_t kUploadObjectFileCommand = 51;
constexpr uint32_t kDownloadObjectFileCommand = 52;
constexpr uint32_t kCheckBaseFilesCommand = 64;
constexpr uint32_t kWriteBaseFileCommand = 65;
constexpr uint32_t kReadBaseFileCommand = 66;
constexpr uint32_t kRefusedFileCommand = 67;
constexpr uint32_t kDeleteBaseFilesCommand = 72;
constexpr uint32_t kReadSkippedReportCommand = 73;
constexpr uint32_t kGetLogsCommand = 79;
constexpr uint32_t kRegisterProxyTargetsCommand = 84;
constexpr uint32_t kReleaseProxyTargetsCommand = 85;
constexpr uint32_t kMountCommand = 88;
constexpr uint32_t kListCommand = 89;
constexpr uint32_t kSearchCommand = 90;
constexpr uint32_t kDownloadCommand = 94;
constexpr uint32_t kUnmountCommand = 95;
constexpr uint32_t kStoreCipherParamsCommand = 149;
// The outward link: hello, and the management server's requests on it.
constexpr uint32_t kFarlinkHelloCommand = 144;
constexpr uint32_t kFarlinkAcceptCommand = 145;
constexpr uint32_t kFarlinkRejectCommand = 146;
constexpr uint32_t kFarlinkNewChannelCommand = 147;  // also a sub-connection's hello
constexpr uint32_t kFarlinkPinCommand = 148;
constexpr uint32_t kManagerCommand256 = 256;
constexpr uint32_t kPipeNameCommand = 257;
constexpr uint32_t kManagerCommandAllOnes = 0xFFFFFFFFu;

// ---- Option bits of Request field 3 in job requests (types 16..20 and 149) ----
constexpr uint32_t kFlagCompress = 0x1;            // compress on the sending side
constexpr uint32_t kFlagDataTls = 0x2;             // TLS on the data connections
constexpr uint32_t kFlagReversed = 0x4;            // sending side listens
constexpr uint32_t kFlagIgnoreErrors = 0x8;        // tolerate read/decompress failures
constexpr uint32_t kBackupModeMask = 0x70;         // bits 4-6
constexpr uint32_t kBackupModeCopy = 0x10;         // plain copy, every block sent (zeros too)
constexpr uint32_t kBackupModeDigestOnly = 0x20;   // refresh the digest cache, send nothing
constexpr uint32_t kBackupModeChangedDiff = 0x30;  // changed blocks plus difference filter
constexpr uint32_t kBackupModeCleanup = 0x70;      // clean up difference bases, move no data
constexpr uint32_t kFlagSkipSwap = 0x80;
constexpr uint32_t kCompressionKindMask = 0xF00;  // bits 8-11, when kFlagCompress is set
constexpr uint32_t kCompressionDeflate2 = 0x100;  // raw deflate level 2
constexpr uint32_t kCompressionDeflate6 = 0x200;  // raw deflate level 6; any other: snappy
constexpr uint32_t kFlagSkipFreeSpace = 0x1000;
constexpr uint32_t kFlagFreeSpaceCheck = 0x2000;  // needs kFlagSkipFreeSpace
constexpr uint32_t kFlagGrowSocketBuffers = 0x4000;
constexpr uint32_t kFlagProxySide = 0x8000;      // job keyed as id + "-proxy"
constexpr uint32_t kFlagDebugWorkers = 0x10000;  // upper-case mode letter for spawned workers
constexpr uint32_t kFlagProfileChains = 0x20000;
constexpr uint32_t kFlagSourceEncryption = 0x100000;   // cipher_params of the endpoints count
constexpr uint32_t kFlagReencryptOnTarget = 0x200000;  // type 19 with source-side encryption

// Single option bit of types 42 (changes only), 88 (log in only), 89 and 90 (sort).
constexpr uint32_t kFlagSingleOption = 0x1;
// Type 65: either bit makes the hint's path a plain file instead of a base file.
constexpr uint32_t kFlagPlainFileMask = 0x3;

// ---- Request_RawEndpoint.type ----
constexpr uint32_t kRawKindMask = 0x7;
constexpr uint32_t kRawKindHost = 1;   // the host's own disks and file system
constexpr uint32_t kRawFolder = 0x40;  // a folder endpoint must be exactly this value
constexpr uint32_t kRawPipe = 0x80;    // tar stream on a named pipe

// ---- Request_TapeEndpoint ----
// element: kind in bits 28-31, element number in bits 14-27, device index in bits 0-13.
constexpr uint32_t kTapeElementKindShift = 28;
constexpr uint32_t kTapeElementNumberShift = 14;
constexpr uint32_t kTapeElementFieldMask = 0x3FFF;
constexpr uint32_t kTapeElementDrive = 1;
constexpr uint32_t kTapeElementSlot = 2;
constexpr uint32_t kTapeElementIePort = 3;
constexpr uint32_t kTapeDefaultBlockSize = 512;
constexpr uint32_t kTapeMaxBlockSize = 1048576;

// ---- Request_VMwareEndpoint.vmware_flags ----
constexpr uint32_t kVmwareLibraryMask = 0x300;
constexpr uint32_t kVmwareLibrary67 = 0x100;  // folder "vddk67"
constexpr uint32_t kVmwareLibrary60 = 0x200;  // folder "vddk60"
constexpr uint32_t kVmwareSanMask = 0x3;
constexpr uint32_t kVmwareSan = 0x1;  // bit 0 set, bit 1 clear

// ---- Request_BackupRepository.number_2 on a type-17 source: hand to the manager ----
constexpr uint32_t kRepositoryManagerMark1 = 0xFFFFFFFFu;
constexpr uint32_t kRepositoryManagerMark2 = 0xFFFFFFFEu;

// ---- Request_DisksPair.flags / Request_FoldersPair.flags ----
constexpr uint32_t kPairPortMask = 0xFFFF;         // data port of the listening peer
constexpr uint32_t kPairNoSkipCount = 0x10000;     // disk: skipped sectors not counted
constexpr uint32_t kPairTapeRaw = 0x400000;        // disk: tape read without decompression
constexpr uint32_t kFolderCopyStrategy = 0x10000;  // folder: copy strategy (pipe: not M365)
constexpr uint32_t kFolderCopyStrategyAlt = 0x800000;
constexpr uint32_t kFolderNoWalk = 0x20000;
constexpr uint32_t kFolderTarPipe = 0x40000;
constexpr uint32_t kFolderReadAcl = 0x80000;
constexpr uint32_t kFolderRestoreModeMask = 0x300000;
constexpr uint32_t kFolderRestoreModeShift = 20;

// ---- Pair defaults ----
constexpr uint32_t kDefaultSectorSize = 512;
constexpr uint32_t kMaxBlockSectors = 8192;
constexpr uint32_t kMinConnections = 2;
constexpr uint32_t kMaxConnections = 256;

// ---- FileHint.attributes: bit 0 folder, Windows attributes shifted left by 4 ----
constexpr uint32_t kFileHintFolder = 0x1;
constexpr uint32_t kFileHintAttributeShift = 4;

// ---- Java endpoint ----
constexpr uint32_t kMaxJvmOptions = 100;

// ---- Texts and keys ----
constexpr const char kIdleStatusId[] = "fake-id";
constexpr const char kProxyJobSuffix[] = "-proxy";
constexpr unsigned kCipherStoreKeyLength = 36;  // leading characters of the request id
constexpr unsigned kCipherStoreSeconds = 1800;

// ---- Status codes of control statuses (Status field 3) ----
constexpr uint32_t kCodeFailed = 1;  // command failed or not recognised
constexpr uint32_t kCodeOutOfMemory = 2;
constexpr uint32_t kCodeStopped = 3;
constexpr uint32_t kCodeInvalidRequest = 4;  // also refused names from a request
constexpr uint32_t kCodeRefused = 5;
constexpr uint32_t kCodeIncompleteDisk = 6;
constexpr uint32_t kCodeInvalidArgument = 22;  // request with neither source nor target
constexpr uint32_t kCodeUnauthorized = 31;
constexpr uint32_t kCodeSourceHostUnresolved = 34;
constexpr uint32_t kCodeOutOfSpace = 40;
constexpr uint32_t kCodeTargetNotMounted = 100;
constexpr uint32_t kCodeRepositoryMismatch = 206;
constexpr uint32_t kCodeBlockSizeTooBig = 224;
constexpr uint32_t kCodeInvalidJar = 225;
constexpr uint32_t kCodeMissingJar = 226;
constexpr uint32_t kCodeTooManyJvmOptions = 227;
constexpr uint32_t kCodeProhibitedJvmOption = 228;
constexpr uint32_t kCodeJarNotAccessible = 229;
constexpr uint32_t kCodeTargetHostUnresolved = 0x1022;
constexpr uint32_t kCodeProxyUnexpectedState = 0x2004;
constexpr uint32_t kCodeProxyFailedNoCode = 0x201E;
constexpr uint32_t kCodePeerMark = 0x1000;  // or-ed into a peer's code whose top nibble is 0

// StatusKind value of the first report of a file-level recovery download.
constexpr uint32_t kKindDownloadStart = 34;
