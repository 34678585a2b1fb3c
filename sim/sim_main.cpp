// kestovar-sim: a simulated register served on a pseudo-terminal, for trying the driver without
// a real one. Prints each closed receipt as a paper tape.
#include <charconv>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fault_plan.h"
#include "link/frame.h"
#include "platform/clock.h"
#include "platform/pty.h"
#include "platform/stop.h"
#include "pty_server.h"
#include "register_model.h"
#include "tape_print.h"

namespace kestovar {
namespace {

// These values are written out again in the exit status text of kHelp, so the two change together.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 64;

// Written by hand beside the code it describes: each option here has its branch in Parse, and each
// default is an initial value in Options, such as the 16 hex digits of --ident.
constexpr char kHelp[] =
    "Usage: kestovar-sim --device-link PATH [options]\n"
    "\n"
    "Serves a simulated cash register on a pseudo-terminal, so that the driver can be run\n"
    "without a real register: PATH becomes a symbolic link to the terminal; give it to the\n"
    "driver as a register's Device. Every closed receipt is printed on standard output as the\n"
    "register's paper tape. Runs until SIGTERM or SIGINT, then removes the link.\n"
    "\n"
    "Options:\n"
    "  --device-link PATH   make PATH a symbolic link to the terminal (required; an existing\n"
    "                       symbolic link is replaced, any other file is left alone)\n"
    "  --address N          the bus address the register answers, 0..255 (default 0)\n"
    "  --also-address N     another register on the same line (a bus) answering N, with\n"
    "                       the same identity and no faults; may be given more than once\n"
    "  --ident HEX          the 8 identity bytes answered to a probe, as 16 hex digits\n"
    "                       (default 4B45535430303031)\n"
    "  --tape FILE          also append each closed receipt's tape to FILE\n"
    "  --journal            print every request frame as hex text on standard error\n"
    "  --reply-address own|zero\n"
    "                       the address byte of every reply: the register's own (default)\n"
    "                       or 0\n"
    "  --reply-command echo|zero\n"
    "                       the command byte of every reply: the request's (default) or 0\n"
    "  --empty-close accept|refuse\n"
    "                       a close with no receipt open: accepted, printing nothing\n"
    "                       (default), or refused with reply data 0F FF\n"
    "  --help               print this help and exit\n"
    "  --version            print the version and exit\n"
    "\n"
    "Faults (each affects every request, unless limited below):\n"
    "  --silent             never reply; the request is not carried out\n"
    "  --delay MS           send each reply MS milliseconds late\n"
    "  --pace               send replies at 9600 baud, one byte a millisecond\n"
    "  --noise HEX          send these bytes before each reply\n"
    "  --bad-checksum       send replies with a wrong checksum\n"
    "  --status 6F|71       answer with the status reply AA55006F0091 or AA550071008F; the\n"
    "                       request is not carried out\n"
    "  --drop-replies       carry requests out but send no reply\n"
    "  --sum-offset N       add N (may be negative) to every sum reported\n"
    "  --refuse-close       refuse every close (reply data 0F FF), leaving the receipt open\n"
    "\n"
    "Limits, for all the faults given:\n"
    "  --fault-command HEX  only requests with this command byte (e.g. 2C for the sum query)\n"
    "  --fault-skip K       leave the first K matching requests alone\n"
    "  --fault-times N      then affect only N of them (default: all)\n"
    "\n"
    "Exit status: 0 when stopped by a signal or after --help/--version, 64 on a usage error,\n"
    "1 when serving failed.\n";

// Thrown by Parse and its helpers and caught in Main around Parse. It does not derive from
// std::exception, so the handler around Serve would not catch one thrown there.
struct UsageError {
  std::string message;
};

// Faults and their limits are kept apart because a limit may stand before or after the faults it
// applies to on the command line; Serve joins them once everything has been read.
struct Options {
  std::string link;
  uint8_t address = 0;
  std::vector<uint8_t> also;  // further registers on the line
  RegisterModel::Identity ident = {0x4B, 0x45, 0x53, 0x54, 0x30, 0x30, 0x30, 0x31};
  std::string tape_file;
  bool journal = false;
  ModelVariant variant;
  bool help = false;
  bool version = false;
  std::vector<Fault> faults;
  // Optional because 0x00 is a command byte too: unset means requests of any command.
  std::optional<uint8_t> fault_command;
  uint64_t fault_skip = 0;
  std::optional<uint64_t> fault_times;
};

// The whole text has to be one number that fits T. "12x" leaves `end` short of the text's end, and
// std::from_chars takes no leading space or '+', nor a '-' when T is unsigned, so --fault-skip -1
// is a usage error rather than a huge count.
template <typename T>
T Number(const std::string& option, std::string_view text) {
  T v{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    throw UsageError{option + ": '" + std::string(text) + "' is not a valid number"};
  }
  return v;
}

// Takes digits in either case and hands HexToBytes upper case: "2c" becomes "2C", one byte. Empty
// text and an odd number of digits are refused.
Bytes Hex(const std::string& option, std::string_view text) {
  const bool ok =
      !text.empty() && text.size() % 2 == 0 &&
      text.find_first_not_of("0123456789ABCDEFabcdef") == std::string_view::npos;
  if (!ok) throw UsageError{option + ": '" + std::string(text) + "' is not hex bytes"};
  std::string upper(text);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  return HexToBytes(upper);
}

// One of two words: false for `no`, true for `yes`.
bool Choice(const std::string& option, const std::string& text, const char* no, const char* yes) {
  if (text == no) return false;
  if (text == yes) return true;
  throw UsageError{option + ": '" + text + "' is not " + no + " or " + yes};
}

// Reads the arguments from left to right. A single-valued option given twice keeps its last value,
// while faults and --also-address add up in the order given. A wrong argument is an error even
// next to --help, since help is looked at after the loop.
Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the next argument whatever it looks like and moves `i` past it. That lets --sum-offset
    // take -100, but it also makes "--tape --journal" name a file "--journal".
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw UsageError{a + " needs a value"};
      return argv[++i];
    };
    if (a == "--device-link") {
      o.link = value();
      // Refused here so that an empty link after the loop can mean that the option was not given.
      if (o.link.empty()) throw UsageError{"--device-link: the path is empty"};
    } else if (a == "--address") {
      // Read as an int, not as a byte, so that 256 or -1 gets the message that names the range;
      // the cast below then loses nothing.
      const int n = Number<int>(a, value());
      if (n < 0 || n > 255) throw UsageError{"--address: " + std::to_string(n) + " is not 0..255"};
      o.address = static_cast<uint8_t>(n);
    } else if (a == "--also-address") {
      const int n = Number<int>(a, value());
      if (n < 0 || n > 255) throw UsageError{"--also-address: " + std::to_string(n) + " is not 0..255"};
      o.also.push_back(static_cast<uint8_t>(n));
    } else if (a == "--ident") {
      const std::string v = value();
      const Bytes b = Hex(a, v);
      // The size has to be settled before the copy, which writes into a fixed array of 8 bytes.
      if (b.size() != 8) throw UsageError{"--ident: '" + v + "' is not 16 hex digits"};
      std::copy(b.begin(), b.end(), o.ident.begin());
    } else if (a == "--tape") {
      o.tape_file = value();
    } else if (a == "--journal") {
      o.journal = true;
    } else if (a == "--reply-address") {
      o.variant.reply_address_zero = Choice(a, value(), "own", "zero");
    } else if (a == "--reply-command") {
      // Inverted because "echo" is the word Choice turns into false, while echo_command is true
      // for it.
      o.variant.echo_command = !Choice(a, value(), "echo", "zero");
    } else if (a == "--empty-close") {
      o.variant.refuse_empty_close = Choice(a, value(), "accept", "refuse");
    } else if (a == "--help") {
      o.help = true;
    } else if (a == "--version") {
      o.version = true;
    } else if (a == "--silent") {
      o.faults.push_back(Fault::Silent());
    } else if (a == "--delay") {
      const int64_t ms = Number<int64_t>(a, value());
      if (ms < 0) throw UsageError{"--delay: the delay cannot be negative"};
      o.faults.push_back(Fault::Delay(ms));
    } else if (a == "--pace") {
      o.faults.push_back(Fault::Pacing(true));
    } else if (a == "--noise") {
      o.faults.push_back(Fault::Noise(Hex(a, value())));
    } else if (a == "--bad-checksum") {
      o.faults.push_back(Fault::BadChecksum());
    } else if (a == "--status") {
      const std::string v = value();
      if (v == "6F" || v == "6f") {
        o.faults.push_back(Fault::Status6F());
      } else if (v == "71") {
        o.faults.push_back(Fault::Status71());
      } else {
        throw UsageError{"--status: '" + v + "' is not 6F or 71"};
      }
    } else if (a == "--drop-replies") {
      o.faults.push_back(Fault::DropReply());
    } else if (a == "--sum-offset") {
      o.faults.push_back(Fault::SumOffset(Number<int64_t>(a, value())));
    } else if (a == "--refuse-close") {
      o.faults.push_back(Fault::RefuseClose());
    } else if (a == "--fault-command") {
      const std::string v = value();
      const Bytes b = Hex(a, v);
      if (b.size() != 1) throw UsageError{"--fault-command: '" + v + "' is not one hex byte"};
      o.fault_command = b[0];
    } else if (a == "--fault-skip") {
      o.fault_skip = Number<uint64_t>(a, value());
    } else if (a == "--fault-times") {
      o.fault_times = Number<uint64_t>(a, value());
    } else {
      throw UsageError{"unknown option '" + a + "'"};
    }
  }
  // Returned before the checks below, so that --help and --version work without --device-link.
  if (o.help || o.version) return o;
  if (o.link.empty()) throw UsageError{"--device-link PATH is required"};
  // A limit without a fault would limit nothing, so it is taken for a mistake. --fault-times 0
  // counts as given because the field is optional; --fault-skip 0 equals the default and goes
  // unnoticed.
  const bool limited = o.fault_command || o.fault_skip != 0 || o.fault_times;
  if (limited && o.faults.empty()) {
    throw UsageError{"--fault-command, --fault-skip and --fault-times need a fault option"};
  }
  return o;
}

// Runs the simulator until a stop signal or a failure and returns the exit status. The server is
// declared after the models, the tape file and the stop signal, so it is destroyed before them;
// its pointers and callbacks refer to those locals and need that order.
int Serve(const Options& o) {
  RegisterModel model(o.address, o.ident, o.variant);
  // Each fault becomes a rule of its own with the same command, skip and times, added in
  // command-line order.
  for (const Fault& f : o.faults) {
    FaultRule r = o.fault_command ? FaultRule::OnCommand(*o.fault_command) : FaultRule::Always();
    r.Skip(o.fault_skip).Do(f);
    if (o.fault_times) r.Times(*o.fault_times);
    model.faults().Add(r);
  }

  // Opened before the server exists, so a bad path ends the run before anything is served.
  // Appending keeps the tapes of earlier runs; without --tape the stream stays closed, which the
  // receipt callback tests.
  std::ofstream tape;
  if (!o.tape_file.empty()) {
    tape.open(o.tape_file, std::ios::app | std::ios::binary);
    if (!tape) {
      std::cerr << "kestovar-sim: " << o.tape_file << ": cannot open for appending\n";
      return kExitFailure;
    }
  }

  // Owns the further registers, while `line` holds plain pointers to them. Each model has its own
  // allocation, so those pointers stay valid when the vector grows.
  std::vector<std::unique_ptr<RegisterModel>> others;
  std::vector<RegisterModel*> line = {&model};
  for (uint8_t address : o.also) {
    others.push_back(std::make_unique<RegisterModel>(address, o.ident));
    line.push_back(others.back().get());
  }

  // Installed before the server is made, so that a signal during start-up is there for the wait
  // below to see.
  std::unique_ptr<StopSignal> stop = InstallStopSignal();
  PtyRegisterServer server(line, o.link);
  // Both outputs are flushed after each receipt, so a reader at the other end of a pipe sees a
  // tape as soon as it is closed and a killed process does not lose one already printed.
  server.OnReceipt([&](size_t, const TapeReceipt& r) {
    const std::string text = PrintTape(r);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    if (tape.is_open()) {
      tape << text;
      tape.flush();
    }
  });
  // Goes to standard error, which leaves standard output with nothing but tapes.
  if (o.journal) {
    server.OnFrame([](int64_t at_ms, const std::string& hex) {
      std::fprintf(stderr, "%lld %s\n", static_cast<long long>(at_ms), hex.c_str());
      std::fflush(stderr);
    });
  }
  // Started once the callbacks are in place, so that no early frame or receipt misses them.
  server.Start();
  std::fprintf(stderr, "kestovar-sim: serving address %u on %s (link %s)\n", o.address,
               server.SlavePath().c_str(), o.link.c_str());
  std::fflush(stderr);

  // Sleeps until the stop signal; looks at the server once a second in case it failed.
  std::unique_ptr<Clock> clock = NewSystemClock(*stop);
  // The sleep comes first in the condition, so a failure 300 ms into a wait is noticed when that
  // second is over; a stop request ends the loop without asking for the failure.
  while (clock->SleepUntil(clock->NowMs() + 1000) && server.Failure().empty()) {
  }
  server.Stop();
  // Asked again after Stop(), so a failure that came together with the stop signal still gives
  // exit status 1.
  const std::string failure = server.Failure();
  if (!failure.empty()) {
    std::cerr << "kestovar-sim: " << failure << "\n";
    return kExitFailure;
  }
  return kExitOk;
}

// Parsing and serving have separate handlers because they end in different exit statuses. With
// both --help and --version given, help wins.
int Main(int argc, char** argv) {
  Options o;
  try {
    o = Parse(argc, argv);
  } catch (const UsageError& e) {
    std::cerr << "kestovar-sim: " << e.message << " (see --help)\n";
    return kExitUsage;
  }
  if (o.help) {
    std::cout << kHelp;
    return kExitOk;
  }
  if (o.version) {
    std::cout << "kestovar-sim " << KESTOVAR_VERSION << "\n";
    return kExitOk;
  }
  // Catching here lets Serve's locals, the server among them, be destroyed before the message is
  // printed.
  try {
    return Serve(o);
  } catch (const std::exception& e) {
    std::cerr << "kestovar-sim: " << e.what() << "\n";
    return kExitFailure;
  }
}

}  // namespace
}  // namespace kestovar

// Main sits in an unnamed namespace inside kestovar, so this name reaches it from within this
// source file alone.
int main(int argc, char** argv) { return kestovar::Main(argc, argv); }
