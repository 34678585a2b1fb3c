#pragma once
// Start-up: the state's first values, the configuration, and for each register its start time,
// its folder and its identity probe.
#include <functional>
#include <map>
#include <string>

#include "config/configuration.h"
#include "config/ini.h"
#include "jobs/cycle.h"
#include "jobs/report.h"
#include "link/context.h"

namespace kestovar {

enum class StartupEnd {
  kDone,     // every register was handled (a port error in a probe was reported and passed)
  kStopped,  // a stop request ended start-up
};

// The folder a Path names. A Path is a literal prefix of receipt file names, so the folder is
// the part up to its last separator ("/srv/ka1/" and "/srv/ka1/r" both give "/srv/ka1"; "/x"
// gives "/"; on Windows "c:\ka1\r" gives "c:\ka1"); empty for a Path without one (the current
// folder).
std::string ReceiptFolder(const std::string& path);

// Runs start-up over ctx.state: ArticleNumber 0, CurrentIndex 1, ErrorFlag false; the
// configuration from `ini` (*settings gets the rest of it); `loaded` once it is stored; then for
// i = 1..RegisterCount: CurrentIndex i, StartTime now (monotonic), the missing folder created
// (one level; a failure is reported and start-up goes on), CurrentAddress KANo, the identity
// probe and a line saying whether it answered. A SerialError in a probe is reported through
// `reporter` with the register and its port, and start-up goes on with the next register.
// ConfigRangeError propagates (what was stored before it stays); a stop request gives kStopped.
StartupEnd FormCreate(Context& ctx, const IniFile& ini, ErrorReporter& reporter,
                      Settings* settings, const std::function<void()>& loaded = {});

// The first half of FormCreate: the state's first values and the configuration.
Settings LoadStartup(State& state, const IniFile& ini);

// The second half, over ctx.state's registers 1..RegisterCount (all of them, or one lane's):
// start time, folder and probe of each in turn; `probed` (when set) hears of each register done.
// Error lines name each register by State::NumberOf. A register whose port could not be opened
// is entered in *port_errors (by number, when given), one that was probed is taken out. With
// `probe`, only the registers it says yes to are probed (the others keep their identity and
// start time: a reload); each register's folder is made all the same.
StartupEnd StartupProbes(Context& ctx, ErrorReporter& reporter,
                         const std::function<void(int)>& probed = {},
                         std::map<int, PortFailure>* port_errors = nullptr,
                         const std::function<bool(int)>& probe = {});

}  // namespace kestovar
