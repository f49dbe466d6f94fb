/*
 * Stands in front of the system serial backend and sends each call either to it or to a network
 * backend built at Open. Open resolves the port's name, clears the last network backend and, for a
 * network line, creates a fresh one. Every later call goes through Active(), so it reaches
 * whichever backend the last Open chose. A network name that cannot be parsed leaves its message
 * in FLastError for LastOsError.
 */
#include "ComPortRouter.h"

#include <utility>

#include "NetworkComPortBackend.h"
#include "NetworkLine.h"
#include "QvmPortMap.h"

TComPortRouter::TComPortRouter(std::string device, std::unique_ptr<TComPortBackend> serial)
    : FDevice(std::move(device)), FSerial(std::move(serial)) {}

TComPortRouter::~TComPortRouter() = default;

std::string TComPortRouter::DeviceName(std::uint8_t comPort) const {
  // A network line given as the device stands for every port number; otherwise the serial backend
  // resolves the name, possibly to a network URL from the port map.
  if (IsNetworkLine(FDevice)) return FDevice;
  return FSerial->DeviceName(comPort);
}

TComLineKind TComPortRouter::LineKind(std::uint8_t comPort) const {
  const std::string name = DeviceName(comPort);
  if (!IsNetworkLine(name)) return TComLineKind::Serial;
  std::string error;
  const auto line = ParseNetworkLine(name, &error);
  // A network name that does not parse is reported as Serial; Open then fails on the same name.
  return line ? line->Kind : TComLineKind::Serial;
}

TComHandle TComPortRouter::Open(std::uint8_t comPort, const TComLineSettings& line) {
  FLastError.clear();
  // Dropping the previous network backend makes Active() fall back to the serial backend when this
  // port is a plain device.
  FNetwork.reset();
  const std::string name = DeviceName(comPort);
  if (!IsNetworkLine(name)) return FSerial->Open(comPort, line);
  const auto network = ParseNetworkLine(name, &FLastError);
  if (!network) return kInvalidComHandle;
  FNetwork = std::make_unique<TNetworkComPortBackend>(*network, name);
  // With no device given, the URL came from the port map, so unset parity and stop bits are filled
  // from that entry; an explicit device's settings pass as they are.
  return FNetwork->Open(comPort, FDevice.empty() ? QvmPortMap::WithEntryLine(comPort, line) : line);
}

// The network backend is kept after Close, so Active() still reaches it until the next Open.
void TComPortRouter::Close(TComHandle handle) { Active().Close(handle); }

std::string TComPortRouter::LastOsError() const {
  // A parse failure from Open takes precedence over the active backend's own error text.
  if (!FLastError.empty()) return FLastError;
  return Active().LastOsError();
}
