/*
 * Allows driver writes on --write, else when Assign accepts the signature.
 */
#include "CliArgs.h"

#include "qvmCalibrationSignature.h"

bool CliDriverWritesAllowed(const TCliArgs& a) {
  if (a.Write) return true;
  if (!a.Signature) return false;
  TqvmCalibrationSignature s;
  return s.Assign(*a.Signature).value_or(false);
}
