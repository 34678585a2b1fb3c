/*
 * Resets the run state, stores the configuration in it, then takes the registers in order, making
 * missing folders and probing each one. Loading has to come first, because the probe loop takes
 * its bound, paths and ports from the state. A serial error costs only the register it happened
 * on, while a stop request ends the whole walk.
 */
#include "app/startup.h"

#include "config/checked.h"
#include "config/errors.h"
#include "app/status.h"
#include "ops/queries.h"
#include "platform/paths.h"

namespace kestovar {

// Cutting at the last separator can leave more of them at the end, so these are trimmed too:
// "/srv//r" is cut to "/srv/" and then gives "/srv".
std::string ReceiptFolder(const std::string& path) {
  const std::string separators = PathSeparators();
  const size_t slash = path.find_last_of(separators);
  if (slash == std::string::npos) return "";
  std::string folder = path.substr(0, slash);
  while (!folder.empty() && separators.find(folder.back()) != std::string::npos) folder.pop_back();
  // Nothing left: the root, written with the separator the Path begins with.
  return folder.empty() ? path.substr(0, 1) : folder;
}

namespace {

// Creates `folder` (one level) when it is missing; reports it when it cannot.
void MakeMissingFolder(FileSystem& files, ErrorReporter& reporter, const ErrorPlace& place, const char* what,
                const std::string& folder) {
  // The order of the tests matters: creation is tried only for a named folder that is missing, and
  // the parent is looked at only after that failed, to explain why.
  if (folder.empty() || files.IsDirectory(folder) || files.CreateDirectory(folder)) return;
  const std::string parent = ReceiptFolder(folder);
  reporter.Report(place, std::string("cannot create the ") + what + " folder " + folder +
                             (!parent.empty() && !files.IsDirectory(parent) ? ": " + parent + " does not exist"
                                                                            : std::string()));
}

}  // namespace

StartupEnd FormCreate(Context& ctx, const IniFile& ini, ErrorReporter& reporter,
                      Settings* settings, const std::function<void()>& loaded) {
  *settings = LoadStartup(ctx.state, ini);
  // Runs between loading and the first probe, so the callback finds *settings filled. If loading
  // throws, neither the callback nor the probes run.
  if (loaded) loaded();
  return StartupProbes(ctx, reporter);
}

Settings LoadStartup(State& st, const IniFile& ini) {
  st.ArticleNumber = 0;
  st.CurrentIndex = 1;
  st.ErrorFlag = false;
  return LoadConfiguration(ini, st);
}

StartupEnd StartupProbes(Context& ctx, ErrorReporter& reporter, const std::function<void(int)>& probed,
                         std::map<int, PortFailure>* port_errors, const std::function<bool(int)>& probe) {
  State& st = ctx.state;
  for (int i = 1; i <= st.RegisterCount; ++i) {
    st.CurrentIndex = Narrow<uint8_t>(i);
    KAP& reg = st.Registers[i];
    // Asked once per register; the one answer decides both the new start time and the probe below,
    // so the two cannot disagree.
    const bool probing = !probe || probe(i);
    if (probing) reg.StartTime = ctx.clock.NowMs();
    const ErrorPlace place{st.NumberOf(i), PortSpec{reg.ComNo, ""}.Name(), "", 0};
    // Going on matters more than the folders: the probe runs all the same, and the status shows
    // the folder missing.
    MakeMissingFolder(ctx.files, reporter, place, "receipt", ReceiptFolder(reg.Path));
    if (!reg.Results.empty()) MakeMissingFolder(ctx.files, reporter, place, "results", ReceiptFolder(reg.Results));
    st.CurrentAddress = reg.KANo;
    if (!probing) {
      if (probed) probed(i);
      continue;
    }
    try {
      StartupProbe(ctx, i);
      // Reached whenever the probe returns without throwing, so a silent register also loses its
      // old port failure.
      if (port_errors != nullptr) port_errors->erase(st.NumberOf(i));
      // Silence is not an exception: it shows as an Ident that is still empty after the probe.
      if (reg.Ident.empty()) {
        reporter.Warn(place, "did not answer at start-up; its receipts wait until it does");
      } else {
        reporter.Notice(place, "answered at start-up, identity " + FormatIdentity(reg.Ident));
      }
    } catch (const SerialError& e) {
      // Only a failure to open the port is entered in the map; any other SerialError is just
      // reported.
      if (const auto* open = dynamic_cast<const PortOpenError*>(&e); open != nullptr && port_errors != nullptr) {
        (*port_errors)[st.NumberOf(i)] = PortFailure{open->what(), open->reason()};
      }
      reporter.Report(ErrorPlace{st.NumberOf(i), PortSpec{reg.ComNo, reg.Device}.Name(), "", 0}, e.what());
    } catch (const StopRequested&) {
      // Leaves at once: `probed` is not called for this register, and later ones are not touched.
      return StartupEnd::kStopped;
    }
    if (probed) probed(i);
  }
  return StartupEnd::kDone;
}

}  // namespace kestovar
