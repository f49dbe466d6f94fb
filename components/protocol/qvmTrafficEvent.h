// What the protocol masters tell a watcher of the line (the command-line
// trace, the window's traffic monitor): each attempt's request as it leaves
// and its reply, whole or partial, with the time and the outcome of the
// attempt. The outcome texts and the form of a traffic line live here, so
// every watcher shows the same words.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "QvmClock.h"
#include "QvmLanguage.h"

// How one attempt ended, as finely as the master can tell.
enum class TqvmAttemptOutcome : std::uint8_t {
  Ok,                // a whole, valid reply that answers the request
  NotWritten,        // request: not all of it could be written to the port
  FirstByteTimeout,  // no reply byte within PacketTimeout
  LaterByteTimeout,  // the reply stopped: no further byte within ByteTimeout
  BadCrc,            // Modbus: the reply's CRC-16 is wrong
  BadChecksum,       // meter protocol: the reply's inverted sum is wrong
  BadComplement,     // meter protocol: the reply's address complement is wrong
  BadLengthByte,     // meter protocol: a length byte above the frame's limit (the last byte received)
  Noise,             // meter protocol: stray bytes only, no reply start
  Exception,         // Modbus exception reply to the request's function
  WrongFunction,     // a reply of another function
  NotMatching,       // a reply of the function that does not echo the request
  WrongLength,       // the reply carries another number of data bytes than asked for
  OtherAddress,      // a whole, valid reply from another address: discarded, the wait goes on
  Cancelled,         // the exchange was cancelled
  DeviceLost,        // the port's device vanished
};

struct TqvmTrafficEvent {
  bool Sent = false;           // the request (true) or the reply (false)
  std::uint8_t Attempt = 0;    // 1..Attempts
  std::uint8_t Attempts = 0;   // RepeatCount of the exchange
  // The bytes written, or received (stray bytes included); valid during the
  // observer's call only.
  std::span<const std::uint8_t> Bytes;
  QvmClock::TLocalTime Time;   // when the request left or the reception ended
  TqvmAttemptOutcome Outcome = TqvmAttemptOutcome::Ok;
  std::uint8_t Code = 0;       // Exception: its code; WrongFunction: the reply's function;
                               // OtherAddress: the reply's address
  std::uint32_t TimeoutMs = 0; // the allowance that ran out (the timeouts)
  std::uint16_t Length = 0;    // WrongLength: data bytes carried; NotWritten: bytes written
  std::uint16_t Expected = 0;  // WrongLength: data bytes asked for; NotWritten: request length
};

// The outcome in words: "OK", "timeout: no reply within 500 ms",
// "exception 02 ILLEGAL DATA ADDRESS", "wrong CRC" ...; in Russian for the
// window ("тайм-аут: нет ответа за 500 мс").
std::string QvmAttemptOutcomeText(const TqvmTrafficEvent& Event, TqvmLanguage Language = TqvmLanguage::English);

// One traffic line: time to the millisecond, attempt, direction, bytes and,
// for a reply (or a request that did not leave whole), the outcome:
//   "14:03:59.127 #1/3 > 01 03 00 00 00 02 C4 0B"
//   "14:03:59.161 #1/3 < 01 83 02 C0 F1  [exception 02 ILLEGAL DATA ADDRESS]"
//   "14:04:00.162 #2/3 < (none)  [timeout: no reply within 500 ms]"
// OutcomeFirst puts the outcome before the bytes, where a narrow window
// shows it however long the reply (the traffic monitor):
//   "14:03:59.161 #1/3 < [исключение 02 ILLEGAL DATA ADDRESS] 01 83 02 C0 F1"
enum class TqvmTrafficOrder : std::uint8_t { BytesFirst, OutcomeFirst };
std::string QvmTrafficText(const TqvmTrafficEvent& Event, TqvmLanguage Language = TqvmLanguage::English,
                           TqvmTrafficOrder Order = TqvmTrafficOrder::BytesFirst);
