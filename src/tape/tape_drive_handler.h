// Serves one tape command on one drive: initialise, identify and format a
// cartridge and report its capacity; list, find and store backup records;
// eject; erase. Answers on the request's own connection.
#pragma once

#include <cstdint>

#include "tape/threaded_handler.h"

class BackgroundProgress;
struct TapeDeviceEntry;

class TapeDriveHandler : public ThreadedHandler {
 public:
  TapeDriveHandler(Logger* logger, TapeDeviceEntry* entry)
      : ThreadedHandler(logger), entry_(entry) {}
  ~TapeDriveHandler() override { Stop(true); }

  // Keep-alive sender: a status with state 2 and the value as progress.
  static int32_t TapeHandlerProgress(void* handler, PrimaryProtocol::Status* status,
                                     uint32_t value);
  uint16_t RewindAndIdentifyTape(Logger* logger);
  uint16_t CheckRepository(const std::string& wanted, Logger* logger);
  uint16_t FormatTape(const PrimaryProtocol::Request_BackupRepository& repository, bool shortErase,
                      Logger* logger);
  uint16_t RewindForErase(Logger* logger);

 protected:
  int Run(Logger* logger) override;

 private:
  uint16_t Command(PrimaryProtocol::Status* reply, Logger* logger);
  uint16_t InitEndpoint(PrimaryProtocol::Status* reply, Logger* logger);
  uint16_t ListRepository(PrimaryProtocol::Status* reply, Logger* logger);
  uint16_t ManageCartridge(Logger* logger);
  uint16_t DeleteRepository(Logger* logger);
  uint16_t ReadObject(PrimaryProtocol::Status* reply, Logger* logger);
  uint16_t StoreObject(Logger* logger);
  void ReportCapacity(PrimaryProtocol::Status* reply, Logger* logger);
  void SetContentIds(PrimaryProtocol::Status* reply);
  // File objects: a file hint box, the file's bytes and a filemark.
  uint16_t UploadObjectFile(PrimaryProtocol::Status* reply, Logger* logger);
  uint16_t DownloadObjectFile(PrimaryProtocol::Status* reply, Logger* logger);
  uint16_t UploadFileToTape(PrimaryProtocol::Status* reply, Logger* logger);
  uint16_t DownloadFileFromTape(PrimaryProtocol::Status* reply, Logger* logger);
  void StopKeepAlive();

  TapeDeviceEntry* entry_;
  BackgroundProgress* keep_alive_ = nullptr;  // while a command runs
};
