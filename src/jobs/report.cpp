#include "jobs/report.h"

namespace kestovar {

// A file name or a line's field may hold any byte; the operator's line must stay one line and
// must not carry terminal controls, so control bytes are shown as \xNN.
std::string Printable(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) {
      out.append("\\x").push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0x0F]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string PrintableLines(const std::string& text) {
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    if (end == std::string::npos) return out + Printable(text.substr(at));
    out += Printable(text.substr(at, end - at)) + "\n";
    at = end + 1;
  }
  return out;
}

std::string FormatErrorLine(const ErrorPlace& place, const std::string& message) {
  std::string out = "kestovar: ";
  if (place.register_index > 0) {
    // Appended piece by piece: GCC 12 warns falsely on "literal" + std::string temporaries.
    out.append("KA").append(std::to_string(place.register_index));
    // A serial error names its port itself ("COM1 (/dev/ttyS0): cannot open: ..."): right
    // after the register, once is enough.
    const bool named = place.file.empty() &&
                       (message.compare(0, place.port.size() + 1, place.port + " ") == 0 ||
                        message.compare(0, place.port.size() + 1, place.port + ":") == 0);
    if (!place.port.empty() && !named) out.append(" (").append(place.port).append(")");
    out.append(": ");
  }
  if (!place.file.empty()) {
    out += place.file;
    if (place.line > 0) out.append(":").append(std::to_string(place.line));
    out.append(": ");
  }
  out += message;
  return Printable(out);
}

std::string FormatMoney(uint32_t hundredths) {
  std::string cents = std::to_string(hundredths % 100);
  return std::to_string(hundredths / 100) + "." + (cents.size() < 2 ? "0" : "") + cents;
}

void ErrorReporter::Report(const ErrorPlace& place, const std::string& message, LineKind kind) {
  std::string line = FormatErrorLine(place, message);
  MutexLock lock(mu_);
  last_[place.register_index] = line;
  sink_(line, kind);
}

void ErrorReporter::ReportOnce(const ErrorPlace& place, const std::string& message,
                               LineKind kind) {
  std::string line = FormatErrorLine(place, message);
  MutexLock lock(mu_);
  auto it = last_.find(place.register_index);
  if (it != last_.end() && it->second == line) return;
  last_[place.register_index] = line;
  sink_(line, kind);
}

void ErrorReporter::Completed(int register_index) {
  MutexLock lock(mu_);
  last_.erase(register_index);
}

void ErrorReporter::Warn(const ErrorPlace& place, const std::string& message) {
  MutexLock lock(mu_);
  sink_(FormatErrorLine(place, "warning: " + message), LineKind::kWarning);
}

void ErrorReporter::Notice(const ErrorPlace& place, const std::string& message) {
  MutexLock lock(mu_);
  sink_(FormatErrorLine(place, message), LineKind::kNotice);
}

}  // namespace kestovar
