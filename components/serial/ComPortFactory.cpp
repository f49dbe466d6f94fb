#include "ComPortFactory.h"

#include "ComPortRouter.h"
#include "NetworkLine.h"

// Each platform's backend takes the device it stands for, or none for the
// port map, in its constructor.
#if defined(_WIN32)
#include "Win32ComPortBackend.h"
using TSystemComPortBackend = TWin32ComPortBackend;
#else
#include "PosixComPortBackend.h"
using TSystemComPortBackend = TPosixComPortBackend;
#endif

std::unique_ptr<TComPortBackend> CreateSystemComPortBackend(const std::string& device) {
  const std::string serialDevice = IsNetworkLine(device) ? std::string() : device;
  return std::make_unique<TComPortRouter>(device, std::make_unique<TSystemComPortBackend>(serialDevice));
}
