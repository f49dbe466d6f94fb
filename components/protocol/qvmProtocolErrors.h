// LastError codes shared by the two protocol masters and their drivers, and
// their texts for messages. The window shows its own texts; tools and logs
// use these.
#pragma once

#include <cstdint>
#include <string>

enum : std::uint32_t {
  qvmErrOk = 0,             // success; also a write that EWrite suppressed
  qvmErrNoPort = 1,         // no serial port assigned (or a request could not be written)
  qvmErrTimeout = 2,        // first byte not within PacketTimeout, or a later one not within ByteTimeout
  qvmErrBadFunction = 4,    // Modbus: reply of another function, or an exception reply
  qvmErrBadComplement = 4,  // meter protocol: the reply's address complement is wrong
  qvmErrCrc = 5,            // reply checksum wrong (CRC-16, or the meter's inverted sum)
  qvmErrPortClosed = 6,     // port not open
  qvmErrBadCount = 7,       // a count outside the request's limits: nothing was sent
  qvmErrDataLength = 8,     // reply data length differs from the request
};

// Which master set a code: code 4 means different things on the two.
enum class TqvmProtocolKind { Modbus, Meter };

// The Modbus exception's name ("ILLEGAL DATA ADDRESS"), or "" for an unknown code.
std::string QvmExceptionName(std::uint8_t exception);
// The exception as every text names it: its code in two hex digits and its
// name when known ("02 ILLEGAL DATA ADDRESS", "0C").
std::string QvmExceptionText(std::uint8_t exception);

// One line saying what a LastError code means ("no reply from the instrument
// (timeout)"). With a Modbus exception code, code 4 names the exception.
std::string QvmErrorText(std::uint32_t code, TqvmProtocolKind kind = TqvmProtocolKind::Modbus,
                         std::uint8_t exception = 0);
