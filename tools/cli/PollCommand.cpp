/*
 * RunPoll reads the same block of registers in a loop paced by an absolute schedule. Each read
 * produces a text or JSON line on Out and, optionally, a CSV row. Column names are built once by
 * decoding a zero buffer, so the CSV header and every row share one order. TStatistics collects
 * the read count, failures keyed by error and exception, and the times of successful reads, which
 * feed the summary printed at the end. The loop stops on Ctrl-C, on reaching Poll.Count, or when a
 * vanished device does not come back in time, and the exit status is chosen from those outcomes in
 * that order.
 */
#include "PollCommand.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <map>
#include <span>
#include <thread>
#include <vector>

#include "CliExitCodes.h"
#include "CliOutput.h"
#include "QvmText.h"
#include "qvmModBusProtocol.h"
#include "qvmModbusFrame.h"

namespace {

using Clock = std::chrono::steady_clock;

// Between two attempts to open a vanished port again.
constexpr auto kReopenPause = std::chrono::milliseconds(500);


// The formats of the lines and the file: hex when none was asked for.
std::vector<TValueType> Formats(const TCliArgs& a) {
  return a.Formats.empty() ? std::vector<TValueType>{TValueType::Hex} : a.Formats;
}

// Uses "%.1f" and then swaps its point for the separator, so 12.34 ms with "," gives "12,3". It is
// also used for the seconds of a port outage.
std::string Milliseconds(double ms, const std::string& separator) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", ms);
  std::string s = buf;
  if (separator != ".") s.replace(s.find('.'), 1, separator);
  return s;
}

// Passes the last Modbus exception so that an exception response gets its own wording rather than
// only the error code's.
std::string FailureText(const TqvmModBusProtocol& mb, std::uint32_t code) {
  return QvmErrorText(code, TqvmProtocolKind::Modbus, mb.LastException());
}

// Waits until Due in short steps, so that Ctrl-C ends the wait at once.
void WaitUntil(Clock::time_point due, const std::atomic<bool>& interrupted) {
  // Sleeps at most 10 ms per step and checks the flag between steps, so a Ctrl-C is seen within
  // about 10 ms. A due time already past returns at once.
  while (!interrupted && Clock::now() < due) {
    const auto left = due - Clock::now();
    std::this_thread::sleep_for(std::min<Clock::duration>(left, std::chrono::milliseconds(10)));
  }
}

struct TStatistics {
  std::uint64_t Reads = 0;
  // Failed reads by error code and Modbus exception code (0: none).
  std::map<std::pair<std::uint32_t, std::uint8_t>, std::uint64_t> Failures;
  std::vector<double> Times;                        // ms of the reads that succeeded

  // Sorts a copy so Times keeps read order. For example, 3, 1, 2 gives 2, and 4, 1, 3, 2 gives (2
  // + 3) / 2 = 2.5. It is called only after checking that Times is not empty.
  double Median() const {
    std::vector<double> t = Times;
    std::sort(t.begin(), t.end());
    const std::size_t n = t.size();
    return n % 2 == 1 ? t[n / 2] : (t[n / 2 - 1] + t[n / 2]) / 2;
  }
};

}  // namespace

int RunPoll(TqvmModBusProtocol& mb, const TPollRun& run, std::ostream& out, std::ostream& err) {
  const TCliArgs& a = *run.Args;
  const std::vector<TValueType> formats = Formats(a);
  mb.SetNetAddr(a.Addr);

  // Columns: the time, each value of each format, the response time, the error.
  std::vector<std::string> columns;
  {
    // The zero values are discarded; decoding them yields the same register numbers per format as
    // a real read, so the header names line up with the cells of a successful row.
    const std::vector<std::uint8_t> zeros(std::size_t{a.Count} * 2);
    for (TValueType t : formats)
      for (const TRegisterValue& v : DecodeRegisters(zeros, a.Start, t, a.Order)) columns.push_back(ValueColumnName(t, v.Register));
  }
  if (run.Csv) {
    *run.Csv << "time";
    for (const std::string& c : columns) *run.Csv << "," << CsvField(c);
    *run.Csv << ",response_ms,error\n";
    // Flushed now so the header is in the file before the first read, which may wait out a whole
    // timeout.
    run.Csv->flush();
  }

  TStatistics stats;
  std::uint32_t lastFailure = 0;
  bool portLost = false;
  // next is the absolute time of the coming read; starting at now makes the first read immediate.
  Clock::time_point next = Clock::now();
  // Poll.Count 0 means no limit, only Ctrl-C or a lost port ends the run.
  while (!*run.Interrupted && (a.Poll.Count == 0 || stats.Reads < a.Poll.Count)) {
    const std::string time = IsoTime();
    // Sized for the largest read the protocol allows; only the first Count * 2 bytes are looked
    // at, and only after a successful read.
    std::array<std::uint8_t, 2 * QvmModbus::kMaxReadCount> data{};
    const Clock::time_point started = Clock::now();
    mb.ReadRegisters(a.Start, a.Count, data);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    const std::uint32_t code = mb.LastError();
    // A failure that arrives with the flag set is not counted, printed or written. A read that
    // succeeded despite Ctrl-C still counts.
    if (*run.Interrupted && code != 0) break;  // cut short by Ctrl-C: not a read
    ++stats.Reads;

    // Two bytes per register, e.g. Count 3 decodes bytes 0 to 5.
    const auto bytes = std::span<const std::uint8_t>(data).first(std::size_t{a.Count} * 2);
    std::string line = time;
    std::vector<std::string> cells;
    TJsonObject json;
    json.Str("time", time);
    json.Bool("ok", code == 0);
    json.Int("error", code);
    if (code == 0) {
      stats.Times.push_back(ms);
      std::string jsonValues;
      for (TValueType t : formats) {
        const auto values = DecodeRegisters(bytes, a.Start, t, a.Order, run.DecimalSeparator);
        line += std::string("  ") + ValueTypeName(t) + ":";
        std::string list;
        for (const TRegisterValue& v : values) {
          line += " " + v.Text;
          cells.push_back(v.Plain);
          list += (list.empty() ? "" : ",") + v.Json;
        }
        jsonValues += (jsonValues.empty() ? "" : ",") + JsonString(ValueTypeName(t)) + ":[" + list + "]";
      }
      line += "  " + Milliseconds(ms, run.DecimalSeparator) + " ms";
      json.Str("data", QvmText::HexWords(bytes));
      json.Raw("values", "{" + jsonValues + "}");
      json.Num("response_ms", ms);
    } else {
      lastFailure = code;
      // The exception is part of the key only for qvmErrBadFunction, so other failures of one code
      // collapse into a single count.
      ++stats.Failures[{code, code == qvmErrBadFunction ? mb.LastException() : std::uint8_t{0}}];
      const std::string why = FailureText(mb, code);
      line += "  Failed: ErrCode=" + std::to_string(code) + " (" + why + ")";
      // One empty cell per column keeps a failed row as wide as the header.
      cells.assign(columns.size(), "");
      if (mb.LastException() != 0) json.Int("exception", mb.LastException());
      json.Str("message", why);
    }
    // std::endl flushes each line, so a pipe reader sees every read as it happens.
    out << (a.Json ? json.Text() : Printable(line)) << std::endl;
    if (run.Csv) {
      *run.Csv << time;
      for (const std::string& c : cells) *run.Csv << "," << CsvField(c);
      *run.Csv << "," << (code == 0 ? Milliseconds(ms, ".") : "") << ","
               << (code == 0 ? "" : CsvField(std::to_string(code) + ": " + FailureText(mb, code))) << "\n";
      // Flushing per row keeps the file complete up to the last read if the process is killed.
      run.Csv->flush();
    }
    // Checked after the failed read's line and row are written, so the outage shows as that
    // failure.
    if (run.DeviceLost && run.DeviceLost()) {
      // The gap is the failed read's line and row; the port is opened again
      // until it is back or the wait is over.
      err << "modbus-test-cli: poll: the port's device is gone; waiting for it to come back" << std::endl;
      const Clock::time_point lostAt = Clock::now();
      bool back = false;
      // Reopen is tried before the deadline is checked, so there is at least one attempt even with
      // ReconnectWaitMs 0. Pauses of kReopenPause separate later attempts.
      while (!*run.Interrupted) {
        if (run.Reopen && run.Reopen()) {
          back = true;
          break;
        }
        if (Clock::now() - lostAt >= std::chrono::milliseconds(a.Poll.ReconnectWaitMs)) break;
        WaitUntil(Clock::now() + kReopenPause, *run.Interrupted);
      }
      if (*run.Interrupted) break;
      // Seconds, printed with one decimal through Milliseconds.
      const double gone = std::chrono::duration<double>(Clock::now() - lostAt).count();
      if (!back) {
        err << "modbus-test-cli: poll: port lost: it did not come back within " << Milliseconds(gone, ".")
            << " s; polling stopped" << std::endl;
        portLost = true;
        break;
      }
      err << "modbus-test-cli: poll: the port is back after " << Milliseconds(gone, ".")
          << " s; polling resumes" << std::endl;
      // The old schedule is dropped: the first read after reconnecting happens at once.
      next = Clock::now();
      continue;
    }
    // Adding to the previous due time keeps the rhythm free of drift. With an interval of 1000 ms
    // and a read of 200 ms, the wait is 800 ms.
    next += std::chrono::milliseconds(a.Poll.IntervalMs);
    // A read that took longer than the interval: the next one starts at once,
    // and the schedule starts afresh from there.
    if (next < Clock::now()) next = Clock::now();
    // Ends right after the last counted read instead of waiting one more interval.
    if (a.Poll.Count != 0 && stats.Reads >= a.Poll.Count) break;
    WaitUntil(next, *run.Interrupted);
  }

  // The statistics.
  std::uint64_t failed = 0;
  // Every failure lands in exactly one bucket, so the sum is the failed count and Reads minus it
  // the successes.
  for (const auto& [key, n] : stats.Failures) failed += n;
  if (a.Json) {
    TJsonObject j;
    j.Str("command", "poll");
    j.Int("reads", stats.Reads);
    j.Int("ok_reads", stats.Reads - failed);
    std::string byCode;
    // "2", or "4:02" for exception 02
    for (const auto& [key, n] : stats.Failures) {
      std::string name = std::to_string(key.first);
      if (key.second != 0) name += ":" + QvmText::HexWords(std::span(&key.second, 1));
      byCode += (byCode.empty() ? "" : ",") + JsonString(name) + ":" + std::to_string(n);
    }
    j.Raw("failures", "{" + byCode + "}");
    // min, median and max exist only when at least one read succeeded.
    if (!stats.Times.empty()) {
      j.Num("min_ms", *std::min_element(stats.Times.begin(), stats.Times.end()));
      j.Num("median_ms", stats.Median());
      j.Num("max_ms", *std::max_element(stats.Times.begin(), stats.Times.end()));
    }
    j.Bool("interrupted", *run.Interrupted);
    out << j.Text() << std::endl;
  } else {
    out << "Reads: " << stats.Reads << ", OK: " << stats.Reads - failed << ", failed: " << failed << "\n";
    for (const auto& [key, n] : stats.Failures)
      out << "  ErrCode=" << key.first << " (" << QvmErrorText(key.first, TqvmProtocolKind::Modbus, key.second)
          << "): " << n << "\n";
    if (!stats.Times.empty()) {
      const std::string& sep = run.DecimalSeparator;
      out << "Response time: min " << Milliseconds(*std::min_element(stats.Times.begin(), stats.Times.end()), sep)
          << " ms, median " << Milliseconds(stats.Median(), sep) << " ms, max "
          << Milliseconds(*std::max_element(stats.Times.begin(), stats.Times.end()), sep) << " ms\n";
    }
    out.flush();
  }
  // Ctrl-C outranks a lost port, which outranks a failure. lastFailure is never reset, so a run
  // whose last failure was followed by successes still returns that failure's code.
  if (*run.Interrupted) return kExitInterrupted;
  if (portLost) return static_cast<int>(kExitPortNotOpen);
  return static_cast<int>(lastFailure == 0 ? 0 : lastFailure);
}
