/*
 * Builds command outcomes; a failure appends below any lines already there and records where its
 * ErrCode line stands.
 */
#include "CommandOutcome.h"

TCommandOutcome CommandSucceeded() {
  TCommandOutcome o;
  o.Ok = true;
  o.Lines.push_back("OK");
  return o;
}

void MarkCommandFailed(TCommandOutcome& o, std::uint32_t code, std::uint8_t exception) {
  o.Ok = false;
  o.ErrorCode = code;
  o.ExceptionCode = exception;
  o.Lines.push_back("Failed");
  // Taken before the push, so it indexes the ErrCode line itself.
  o.ErrCodeLine = o.Lines.size();
  o.Lines.push_back("ErrCode=" + std::to_string(code));
}

TCommandOutcome CommandFailed(std::uint32_t code, std::uint8_t exception) {
  TCommandOutcome o;
  MarkCommandFailed(o, code, exception);
  return o;
}
