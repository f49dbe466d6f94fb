/*
 * Turns LastError codes and Modbus exception codes into the one-line texts that tools and logs
 * print. QvmErrorText picks a sentence per code and, for code 4, uses the protocol kind and any
 * exception code to choose between three meanings. QvmExceptionText builds on QvmExceptionName, so
 * every text names an exception the same way.
 */
#include "qvmProtocolErrors.h"

#include <cstdio>

std::string QvmExceptionName(std::uint8_t exception) {
  switch (exception) {
    case 0x01: return "ILLEGAL FUNCTION";
    case 0x02: return "ILLEGAL DATA ADDRESS";
    case 0x03: return "ILLEGAL DATA VALUE";
    case 0x04: return "SERVER DEVICE FAILURE";
    case 0x05: return "ACKNOWLEDGE";
    case 0x06: return "SERVER DEVICE BUSY";
    case 0x08: return "MEMORY PARITY ERROR";
    case 0x0A: return "GATEWAY PATH UNAVAILABLE";
    case 0x0B: return "GATEWAY TARGET DEVICE FAILED TO RESPOND";
    // Codes 0x07, 0x09 and anything above 0x0B get no name, so QvmExceptionText shows only their
    // hex digits.
    default: return "";
  }
}

std::string QvmExceptionText(std::uint8_t exception) {
  // Two hex digits and the terminator; a uint8_t never needs more.
  char hex[4];
  std::snprintf(hex, sizeof hex, "%02X", exception);
  const std::string name = QvmExceptionName(exception);
  return name.empty() ? std::string(hex) : std::string(hex) + " " + name;
}

std::string QvmErrorText(std::uint32_t code, TqvmProtocolKind kind, std::uint8_t exception) {
  switch (code) {
    case qvmErrOk: return "success";
    case qvmErrNoPort: return "the request could not be written to the port";
    case qvmErrTimeout: return "no reply from the instrument (timeout)";
    // Written as a number because qvmErrBadFunction and qvmErrBadComplement are both 4, and two
    // case labels would clash; the kind tells them apart.
    case 4:
      if (kind == TqvmProtocolKind::Meter) return "the reply's address complement was wrong";
      // A nonzero exception means an exception reply, e.g. 0x02 gives "...exception 02 ILLEGAL
      // DATA ADDRESS"; zero leaves the wrong-function reading.
      if (exception != 0) return "the instrument answered with Modbus exception " + QvmExceptionText(exception);
      return "the reply was of another function";
    case qvmErrCrc: return "the reply's checksum was wrong";
    case qvmErrPortClosed: return "the port is not open";
    case qvmErrBadCount: return "the command was refused; nothing was sent";
    case qvmErrDataLength: return "the reply's data length differs from the request";
    // Any code without its own text, e.g. 3, reads "error code 3".
    default: return "error code " + std::to_string(code);
  }
}
