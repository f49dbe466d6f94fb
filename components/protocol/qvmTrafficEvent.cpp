/*
 * Builds the words and the one-line form that every traffic watcher shows for a request or reply
 * event. QvmAttemptOutcomeText turns the event's outcome into English or Russian text, reading
 * Code, TimeoutMs, Length and Expected only where that outcome fills them. QvmTrafficText puts
 * time, attempt, direction and hex bytes in front and adds the outcome in brackets, before or
 * after the bytes as asked.
 */
#include "qvmTrafficEvent.h"

#include "QvmText.h"
#include "qvmProtocolErrors.h"

namespace {

// One byte in the same hex form as the traffic bytes, for the codes quoted inside outcome texts.
std::string HexByte(std::uint8_t b) { return QvmText::HexWords(std::span<const std::uint8_t>(&b, 1)); }

}  // namespace

std::string QvmAttemptOutcomeText(const TqvmTrafficEvent& e, TqvmLanguage l) {
  using O = TqvmAttemptOutcome;
  // Formatted for every outcome but read only by the two timeout texts.
  const std::string ms = std::to_string(e.TimeoutMs);
  switch (e.Outcome) {
    case O::Ok: return "OK";
    case O::NotWritten: {
      // Length is the count the port took and Expected the request's length, e.g. "3 of 8 bytes
      // left the port".
      const std::string of = std::to_string(e.Length), all = std::to_string(e.Expected);
      return QvmSay(l, "not written: " + of + " of " + all + " bytes left the port",
                    "не передан: в порт ушло " + of + " байт из " + all);
    }
    case O::FirstByteTimeout:
      return QvmSay(l, "timeout: no reply within " + ms + " ms", "тайм-аут: нет ответа за " + ms + " мс");
    case O::LaterByteTimeout:
      return QvmSay(l, "timeout: reply cut short, no further byte within " + ms + " ms",
                    "тайм-аут: ответ оборван, нет следующего байта за " + ms + " мс");
    case O::BadCrc: return QvmSay(l, "wrong CRC", "неверная CRC");
    case O::BadChecksum: return QvmSay(l, "wrong checksum", "неверная контрольная сумма");
    case O::BadComplement: return QvmSay(l, "wrong address complement", "неверное дополнение адреса");
    case O::BadLengthByte: {
      // The offending length byte is the last byte received; with no bytes at all it shows as 00
      // rather than reading past an empty span.
      const std::string b = HexByte(e.Bytes.empty() ? 0 : e.Bytes.back());
      return QvmSay(l, "wrong length byte " + b + ": no reply frame", "неверный байт длины " + b + ": кадра ответа нет");
    }
    case O::Noise: {
      // Counts every stray byte received, since none of them started a reply.
      const std::string n = std::to_string(e.Bytes.size());
      return QvmSay(l, "noise: no reply start among " + n + " bytes", "помехи: среди " + n + " байт нет начала ответа");
    }
    // The exception's name is the Modbus standard's, in both languages.
    case O::Exception: return QvmSay(l, "exception ", "исключение ") + QvmExceptionText(e.Code);
    case O::WrongFunction: {
      // Code holds the reply's function here, not an exception code.
      const std::string f = HexByte(e.Code);
      return QvmSay(l, "wrong function: a reply of function " + f, "не та функция: ответ функции " + f);
    }
    case O::NotMatching: return QvmSay(l, "reply does not match the request", "ответ не соответствует запросу");
    case O::WrongLength: {
      const std::string got = std::to_string(e.Length), asked = std::to_string(e.Expected);
      return QvmSay(l, "wrong data length: " + got + " bytes, " + asked + " expected",
                    "неверная длина данных: " + got + " байт вместо " + asked);
    }
    case O::OtherAddress: {
      // Code holds the replying address, shown in decimal.
      const std::string a = std::to_string(e.Code);
      return QvmSay(l, "from address " + a + ", not the request's: discarded",
                    "ответ адреса " + a + ", а не запрошенного: отброшен");
    }
    case O::Cancelled: return QvmSay(l, "cancelled", "отменено");
    case O::DeviceLost: return QvmSay(l, "the port's device is gone", "устройство порта пропало");
  }
  // Reached only by a value outside the enumerators, as the switch returns for each named one.
  return QvmSay(l, "unknown outcome", "неизвестный исход");
}

std::string QvmTrafficText(const TqvmTrafficEvent& e, TqvmLanguage l, TqvmTrafficOrder Order) {
  // Time to the millisecond, then "#attempt/attempts", e.g. "#2/3" for the second of three tries.
  std::string line = QvmClock::TimeOfDayText(e.Time);
  line += " #" + std::to_string(e.Attempt) + "/" + std::to_string(e.Attempts);
  // ">" marks the request going out, "<" the reply coming in.
  line += e.Sent ? " > " : " < ";
  // An empty span, such as a reply that never came, prints as "(none)" so the line never ends on a
  // bare arrow.
  const std::string bytes = e.Bytes.empty() ? QvmSay(l, "(none)", "(нет)") : QvmText::HexWords(e.Bytes);
  // A request that left whole needs no word; every reply gets one.
  if (e.Sent && e.Outcome == TqvmAttemptOutcome::Ok) return line + bytes;
  const std::string outcome = "[" + QvmAttemptOutcomeText(e, l) + "]";
  // BytesFirst separates with two spaces, OutcomeFirst with one, matching the forms documented
  // with TqvmTrafficOrder.
  return line + (Order == TqvmTrafficOrder::OutcomeFirst ? outcome + " " + bytes : bytes + "  " + outcome);
}
