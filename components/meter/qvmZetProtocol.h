// Master of the meter protocol on one serial port component: requests start
// with 0x55, replies with 0xAA, then the address and its complement, two
// command bytes, the data length, the data and the inverted 8-bit sum.
// Reads and writes a meter's memory areas (two-byte-address memory, clock,
// RAM, data flash), asks for its identification and software texts, sets its
// clock and sends bare commands. Every exchange is one transaction of up to
// RepeatCount attempts with a 200 ms pause after each failed one. Outcomes are
// LastError codes; nothing throws, and a failed operation copies nothing out.
//
// A valid reply from another address than NetAddr is dropped and the wait
// for the request's own goes on. After an operation whose reply did not fit
// its request (no valid reply, or another number of data bytes than asked
// for) the next operation at that address first waits until the request's
// own reply can no longer come (see RunAttempts), so that a late reply
// cannot answer it.
//
// Order of the checks every operation makes before anything is sent:
//   no port assigned: code 1;
//   a count of 0, above the operation's limit, or larger than the caller's
//   buffer: code 7;
//   port rule: "open" operations open a closed port under AutoOpenPort,
//   "check" operations do not; a port still closed: code 6 (GetSfrTek makes
//   no test and runs into a timeout on a closed port);
//   writes with EWrite False: nothing sent, code 0;
//   a line that cannot carry the meter protocol (a Modbus TCP line, see
//   qvmZetLine.h): code 1, with no attempt (GetSfrTek too).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "qvmCustomProtocol.h"
#include "qvmZetFrame.h"

class TqvmZetProtocol : public TqvmCustomProtocol {
 public:
  // Values a stored configuration leaves out when a property equals them.
  // They are not applied at construction (which gives 300 ms, 40 ms, 3
  // attempts, EWrite False). Nothing in the program stores a configuration:
  // they are kept as the component's declared defaults, for its tests and
  // for whoever stores one.
  static constexpr std::uint8_t kDeclaredNetAddr = 0;
  static constexpr std::uint32_t kDeclaredPacketTimeout = 100;
  static constexpr std::uint32_t kDeclaredByteTimeout = 30;
  static constexpr std::uint8_t kDeclaredRepeatCount = 3;
  static constexpr std::uint32_t kDeclaredDeviceType = 0;
  static constexpr bool kDeclaredAutoOpenPort = false;
  static constexpr bool kDeclaredEWrite = true;

  // Most bytes one operation moves: the frame's data holds the address too.
  static constexpr std::uint8_t kMaxReadCount = QvmZet::kMaxData;            // 248
  static constexpr std::uint8_t kMaxWriteCount = QvmZet::kMaxData - 2;       // 246, 16-bit address
  static constexpr std::uint8_t kMaxClockWriteCount = QvmZet::kMaxData - 1;  // 247, 8-bit address
  // Pause after every failed attempt, the last one included.
  static constexpr std::uint32_t kPauseAfterFailureMs = 200;
  // Stray bytes one reception drops while it waits for the start byte before
  // it gives up with code 2 (a line that keeps sending noise).
  static constexpr std::size_t kMaxDroppedBytes = 255;
  static constexpr std::size_t kBufferSize = 256;

  // The four words of GetSfrTek, in machine order.
  using TSfrTek = std::array<std::uint32_t, 4>;
  static constexpr std::uint8_t kSfrTekBytes = 16;

  TqvmZetProtocol();
  ~TqvmZetProtocol() override;

  // With RepeatCount 1 there is no next attempt to pause for: a prober that
  // moves on to another address at once (the scan) may leave out the pause
  // after that one attempt. Every operation makes it unless told (default on).
  void SetPauseAfterSingleAttempt(bool Value) { FPauseAfterSingleAttempt = Value; }

  // --- texts (empty on any failure) ---------------------------------------
  // Identification text: every reply data byte as it stands (code page 1251).
  // Port rule open.
  std::string GetDevID();
  // Software version text. Port rule check.
  std::string GetSoftVer();

  // --- reads: the reply must carry exactly Count data bytes (else code 8);
  // they go to the start of Data, which is otherwise left untouched.
  // Count 1..248 and at most Data's size. Port rule open.
  bool ReadRAM(std::uint16_t Address, std::span<std::uint8_t> Data, std::uint8_t Count);
  bool ReadCfg(std::uint16_t Address, std::span<std::uint8_t> Data, std::uint8_t Count);
  bool ReadRtc2k(std::uint16_t Address, std::span<std::uint8_t> Data, std::uint8_t Count);
  // The same request as ReadRtc2k; Data must hold Count bytes (null: code 7).
  bool ReadRtc2kP(std::uint16_t Address, std::uint8_t* Data, std::uint8_t Count);
  bool ReadRtc128(std::uint8_t Address, std::span<std::uint8_t> Data, std::uint8_t Count);
  // Sends the count first, then the 32-bit address.
  bool ReadDataFlash(std::uint32_t Address, std::span<std::uint8_t> Data, std::uint8_t Count);
  // Four 32-bit words from exactly 16 data bytes, each most significant byte
  // first. Port rule none.
  bool GetSfrTek(TSfrTek& Record);

  // --- writes: nothing is sent while EWrite is False (code 0, true). Count
  // 1..246 and at most Data's size; the reply's data is not looked at.
  // Port rule open.
  bool WriteCfg(std::uint16_t Address, std::span<const std::uint8_t> Data, std::uint8_t Count);
  bool WriteRtc2k(std::uint16_t Address, std::span<const std::uint8_t> Data, std::uint8_t Count);
  // The same request as WriteRtc2k; Data must hold Count bytes (null: code 7).
  bool WriteRtc2kP(std::uint16_t Address, const std::uint8_t* Data, std::uint8_t Count);
  // Any command with a 16-bit address and data.
  bool CustomWriteRtc2k(std::uint16_t Command, std::uint16_t Address, std::span<const std::uint8_t> Data,
                        std::uint8_t Count);
  // Clock memory. Count 1..247. The reply's Count data bytes are copied back
  // over Data; a reply with another number of data bytes fails with code 8
  // and leaves Data untouched.
  bool WriteRtc128(std::uint8_t Address, std::span<std::uint8_t> Data, std::uint8_t Count);
  // Writes the local time (QvmClock) as the 10 clock registers at clock
  // address 0. The port is checked before the time is read.
  bool SetDateTime();

  // --- commands --------------------------------------------------------------
  // Allows writes of the two-byte-address memory. The reply's first data byte
  // as a decimal number; empty on failure or when the reply has no data byte.
  // Port rule open.
  std::string UnlockWrite();
  // The one data byte of the reply; 255 on any failure or when the reply does
  // not hold exactly one data byte. Port rule check.
  std::uint8_t SendCmd(std::uint16_t Command);
  // DeviceType from the identification text ("ZOR-340" 1, "DAL-350" 3,
  // "DAL-370" 5, else 0); 0 when the identification failed.
  std::uint32_t DetectDevice();

 protected:
  using TqvmCustomProtocol::SendFrame;

  // Receives one reply frame into Reply, byte by byte: drops bytes until the
  // start byte (at most kMaxDroppedBytes), checks the complement as soon as
  // it arrives (code 4), takes the length from byte 5 (above 248: code 5 at
  // once), and checks the checksum (code 5). A valid frame from another
  // address counts as dropped bytes and the hunt goes on. Returns the frame length, or 0
  // with the code (2 for a timeout, a cancel or endless noise; 1 without a port).
  std::uint16_t ReceiveFrame(std::span<std::uint8_t, kBufferSize> Reply);

  // Runs the request whose command, length and data the caller has put in
  // the request buffer: fills in start, address, complement and checksum, and
  // makes up to RepeatCount attempts; Judge decides what the reply that
  // ended them is worth. True when LastError is 0; then ReplyData() holds
  // the reply's data.
  bool Transact(const TReplyJudge& Judge);
  // Judges: a reply with exactly Count data bytes (any other number: code 8,
  // another request's reply); a reply whatever its data.
  TReplyJudge ExpectData(std::uint8_t Count);
  static TReplyJudge AcceptAnyData();

  // Request buffer: command bytes at 3 and 4, data length at 5, data from 6.
  // Writes command and length and returns where the data goes.
  std::uint8_t* PrepareRequest(std::uint16_t Command, std::uint8_t DataLength);
  // The data bytes of the last reply (valid after a successful Transact).
  std::span<const std::uint8_t> ReplyData() const;

 private:
  // Code 7 unless 1 <= Count <= Max and Count <= Room (Data not null).
  bool CountOk(const void* Data, std::size_t Room, std::uint8_t Count, std::uint8_t Max);
  // Copies the reply's data to Dest after a transaction judged by ExpectData.
  bool TakeData(std::uint8_t* Dest);
  // The shared steps of the reads and the writes. Head is the request data
  // before the caller's bytes (address, count).
  bool ReadArea(std::uint16_t Command, std::span<const std::uint8_t> Head, std::uint8_t* Dest,
                std::size_t Room, std::uint8_t Count);
  bool WriteArea(std::uint16_t Command, std::span<const std::uint8_t> Head, const std::uint8_t* Src,
                 std::size_t Room, std::uint8_t Count, std::uint8_t Max, std::uint8_t* CopyBack);
  // A request without data whose reply is a text (identification, version).
  std::string ReadText(std::uint16_t Command, bool AutoOpen);

  std::uint8_t FReply[kBufferSize] = {};
  std::uint8_t FRequest[kBufferSize] = {};
  bool FPauseAfterSingleAttempt = true;
  std::uint8_t FScratch[kBufferSize] = {};  // SetDateTime builds its clock record here
};
