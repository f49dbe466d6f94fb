// Driver of the two-channel Modbus instrument family DAL: device number,
// software version, the channel readings used in calibration (G, Gmax, SFR),
// the K and Obr coefficient tables of both channels with a reset to factory
// values, and the calibration signature that also decides whether writes are
// allowed. Every operation is one or more exchanges through ReadRegisters and
// WriteRegisters on the caller's thread; outcomes are LastError codes.
//
// Failure rules shared by the operations:
// - an invalid channel (not 1 or 2) or index (above 9) is refused before any
//   exchange and leaves LastError as it was;
// - a read whose reply carries another number of registers than asked fails
//   with code 8 (qvmErrDataLength) and hands out nothing (the master's rule);
// - each exchange is an operation of the master of its own: one that follows
//   a read that went unanswered waits as long as any next operation does, so
//   that the late reply of the first read (320) is never taken for the
//   second (315);
// - a failed read gives 0.0, an empty text or False (out values 0.0).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "qvmCalibrationSignature.h"
#include "qvmCoefficients.h"
#include "qvmModBusProtocol.h"
#include "qvmModBusRegisters.h"

class TqvmDal1538 : public TqvmModBusProtocol {
 public:
  // Coefficient registers: [table][channel - 1][index]. Indexes 0 and 1 are
  // the same registers in both tables; index 0 is a signed 16-bit value in
  // one register, indexes 1..9 singles in two.
  static constexpr std::array<std::array<qvmModBusRegisters::TCoefRegisters, 2>, 2> kCoefRegisters = {{
      {qvmModBusRegisters::kRegK1, qvmModBusRegisters::kRegK2},
      {qvmModBusRegisters::kRegObr1, qvmModBusRegisters::kRegObr2},
  }};
  // Factory values by index: 0.0, the single 0x34200000, then the common list.
  static const std::array<float, QvmCoefficients::kIndexCount> kFactoryValues;
  // Index 0 is a signed 16-bit register.
  static constexpr std::int32_t kIndex0Min = -32768;
  static constexpr std::int32_t kIndex0Max = 32767;
  // Whether the instrument keeps Value at Index as it is: at index 0 a whole
  // number within kIndex0Min..kIndex0Max, at indexes 1..9 any single.
  static bool CanHold(std::uint8_t Index, float Value);

  TqvmDal1538();
  ~TqvmDal1538() override;

  // The kept eight characters, or empty. Assigning sets EWrite by the rule of
  // TqvmCalibrationSignature::Assign ("0000" in characters 5 to 8 forbids
  // writing); a text shorter than eight characters leaves it as it was.
  const std::string& Signature() const { return FSignature.Text(); }
  void SetSignature(std::string_view Value);
  // Forgets that the signature record was written; the text and EWrite stay.
  void ClearSignature() { FSignature.ClearWritten(); }
  // Whether ClbWriteSignature has succeeded since construction or the last ClearSignature.
  bool SignatureWritten() const { return FSignature.Written(); }

  // SFR registers 97 (channel 1) and 107 (channel 2) instead of 107 and 105;
  // ResetK also resets channel 2.
  bool AltRegMapping() const { return FAltRegMapping; }
  void SetAltRegMapping(bool Value) { FAltRegMapping = Value; }
  // The instrument's channels 1 and 2 are swapped for SFR: learnt from the
  // low byte of register 320 by GetDeviceNumber; False until then.
  bool ChannelsSwapped() const { return FChannelsSwapped; }

  // Reads register 320 (channel order; a failed read keeps the flag) and then
  // the device number at 315: unsigned decimal, empty on failure. LastError
  // is that of the second read.
  std::string GetDeviceNumber();
  // Register 318 as major.minor, each at least two digits ("02.07"); empty on failure.
  std::string GetSoftVer();

  // Live channel values; 0.0 on failure or an invalid channel.
  float ClbReadG(std::uint8_t Channel);
  float ClbReadGmax(std::uint8_t Channel);
  // The SFR register follows the channel order and AltRegMapping.
  float ClbReadSFR(std::uint8_t Channel);
  // The register that ClbReadSFR reads for Channel (1 or 2) at present.
  std::uint16_t SfrRegister(std::uint8_t Channel) const;

  // One coefficient. Index 0 is read as a signed 16-bit value. On a failed
  // read Value becomes 0.0; on an invalid channel or index it is untouched.
  bool ClbReadK(std::uint8_t Channel, std::uint8_t Index, float& Value);
  bool ClbReadObr(std::uint8_t Channel, std::uint8_t Index, float& Value);
  // Index 0: Value truncated toward zero, its low 16 bits in one register; a
  // value that is not a number, infinite or of magnitude 2^63 or more is
  // refused before any exchange (False, LastError as it was). Indexes 1..9:
  // the single in two registers. True when LastError is 0 afterwards (also
  // when EWrite is False and nothing was sent).
  bool ClbWriteK(std::uint8_t Channel, std::uint8_t Index, float Value);
  bool ClbWriteObr(std::uint8_t Channel, std::uint8_t Index, float Value);

  // Writes the factory values: K 0..9 and Obr 2..9 of channel 1 (18 writes),
  // and with AltRegMapping the same for channel 2 (36). A failed write does
  // not stop the sequence; LastError is that of the last write and
  // ResetFailures() counts the writes that failed.
  void ResetK();
  int ResetFailures() const { return FResetFailures; }

  // Prepares the signature record (SignatureRecord) without sending it: this
  // instrument has no place for it. False when the signature is unset or
  // shorter than eight characters; True at once while the record counts as
  // written; otherwise True when LastError (of the previous exchange) is 0,
  // which marks the record written.
  bool ClbWriteSignature();
  // The record the last ClbWriteSignature prepared (zeros before the first).
  const TqvmCalibrationSignature::TRecord& SignatureRecord() const { return FSignatureRecord; }

 private:
  bool ReadCoefficient(QvmCoefficients::TTable Table, std::uint8_t Channel, std::uint8_t Index, float& Value);
  bool WriteCoefficient(QvmCoefficients::TTable Table, std::uint8_t Channel, std::uint8_t Index, float Value);
  // Two registers as a single; 0.0 on failure.
  float ReadFloat(std::uint16_t Start);

  TqvmCalibrationSignature FSignature;
  TqvmCalibrationSignature::TRecord FSignatureRecord{};
  bool FAltRegMapping = false;
  bool FChannelsSwapped = false;
  int FResetFailures = 0;
};
