// The backend a port gets from CreateSystemComPortBackend: the system's
// serial backend for a device, a network backend (NetworkComPortBackend.h)
// when the port stands for a network line (a URL given as the device, or a
// port map entry that holds one). Chosen anew at each Open.
#pragma once

#include <memory>
#include <string>

#include "ComPortBackend.h"

class TComPortRouter : public TComPortBackend {
 public:
  // Device: as for CreateSystemComPortBackend; Serial: the system's backend for it.
  TComPortRouter(std::string device, std::unique_ptr<TComPortBackend> serial);
  ~TComPortRouter() override;

  std::string DeviceName(std::uint8_t comPort) const override;
  TComLineKind LineKind(std::uint8_t comPort) const override;
  TComHandle Open(std::uint8_t comPort, const TComLineSettings& line) override;
  void Close(TComHandle handle) override;
  void Purge(TComHandle handle) override { Active().Purge(handle); }
  bool WriteByte(TComHandle handle, std::uint8_t value) override { return Active().WriteByte(handle, value); }
  bool WriteFrame(TComHandle handle, const std::uint8_t* data, std::size_t count,
                  std::size_t& accepted) override {
    return Active().WriteFrame(handle, data, count, accepted);
  }
  TComReadResult ReadByte(TComHandle handle, std::uint8_t& value) override { return Active().ReadByte(handle, value); }
  int Waiting(TComHandle handle) override { return Active().Waiting(handle); }
  bool WaitWholeReply(TComHandle handle, int ms) override { return Active().WaitWholeReply(handle, ms); }
  bool IsLost(TComHandle handle) override { return Active().IsLost(handle); }
  std::string LastOsError() const override;

 private:
  TComPortBackend& Active() const { return FNetwork ? *FNetwork : *FSerial; }
  std::string FDevice;
  std::unique_ptr<TComPortBackend> FSerial;
  std::unique_ptr<TComPortBackend> FNetwork;  // the network line open now, or last opened
  std::string FLastError;                     // a network line that could not be named
};
