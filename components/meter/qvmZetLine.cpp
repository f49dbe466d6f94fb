/*
 * Decides whether a line kind can carry the meter protocol, and words the refusal of a port for
 * the user.
 */
#include "qvmZetLine.h"

bool QvmZetLineCarries(TComLineKind Kind) { return Kind != TComLineKind::ModbusTcp; }

std::string QvmZetLineRefusalText(const std::string& Port, const std::string& Device, TqvmLanguage Language) {
  // The device is named in parentheses only when it differs from Port.
  const std::string named = Device.empty() || Device == Port ? Port : Port + " (" + Device + ")";
  return named + QvmSay(Language, " is a Modbus TCP line: the meter protocol cannot go over it",
                        " — линия Modbus TCP: протокол счётчика по ней не передаётся");
}
