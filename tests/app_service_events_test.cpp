// What the Windows service tells the Event Log: which lines become which events, and the one
// event of its end.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "app/service_events.h"

namespace kestovar {
namespace {

using Events = std::vector<std::pair<EventKind, std::string>>;

// The callback captures `this` and appends to `events`, so a test must use its Recorder in place:
// a copied callback would still write into the original. `events` is declared first so that it
// exists before `service` is built and outlives it.
struct Recorder {
  Events events;
  ServiceEvents service{[this](EventKind kind, const std::string& text) { events.emplace_back(kind, text); }};
};

// Seven lines go in and five events come out: the answering and registration notices are dropped,
// and a kReason line arrives as a kError event.
TEST(AppServiceEvents, ErrorsWarningsAndTheStartAreEventsOtherLinesStayInTheLog) {
  Recorder r;
  const std::string started = "kestovar: started: version 0.1.0, configuration C:\\k.ini, 1 register: "
                              "KA1 COM3 \\\\.\\COM3 address 1; lock the named mutexes";
  // The expected events below refer to rows 2, 3 and 4 by index, so a row inserted above them
  // shifts what they compare.
  struct Line {
    std::string text;
    LineKind kind;
  } lines[] = {
      {started, LineKind::kNotice},
      {"kestovar: KA1 (COM3): answered at start-up, identity 1112131415161718", LineKind::kNotice},
      {"kestovar: C:\\k.ini:9: warning: [KA2] is missing", LineKind::kWarning},
      {"kestovar: KA1 (COM3): cannot open the port: Access is denied", LineKind::kError},
      {"kestovar: KA1 (COM3): C:\\ka1\\r1.bon: sums differ (register 5.00, file 7.00)", LineKind::kReason},
      {"kestovar: KA1 (COM3): C:\\ka1\\r2.bon: registered: total 5.00, 2 lines", LineKind::kNotice},
      {"kestovar: stopped: 1 receipt registered since start", LineKind::kNotice},
  };
  for (const Line& l : lines) r.service.Line(l.text, l.kind);
  r.service.Ended(0);
  const Events want = {
      {EventKind::kStarted, started},
      {EventKind::kWarning, lines[2].text},
      {EventKind::kError, lines[3].text},
      {EventKind::kError, lines[4].text},
      // The stop line is the end's event, once the driver has ended.
      {EventKind::kStopped, "kestovar: stopped: 1 receipt registered since start"},
  };
  // Comparing the whole vectors also checks the order and that no dropped line slipped in.
  EXPECT_EQ(r.events, want);
}

TEST(AppServiceEvents, TheEndSaysWhyTheServiceStopped) {
  struct Case {
    // Whether a start line is fed in before the end. With exit code 0 it decides between kStopped
    // and kWarning.
    bool started;
    int exit_code;
    EventKind kind;
    // The expected event text; in the started case with exit code 0 it is also fed in as the stop
    // line.
    std::string text;
  } cases[] = {
      {true, 0, EventKind::kStopped, "kestovar: stopped: 0 receipts registered since start"},
      // A desktop copy holds the lock: the service never polled, silently but for this.
      {false, 0, EventKind::kWarning,
       "kestovar: the service ended without polling: another copy of kestovar runs (it holds the "
       "single-instance lock, the named mutex \"Kestovar\" or \"Global\\Kestovar\")"},
      {false, 78, EventKind::kFailed,
       "kestovar: the service stopped with the exit code 78 (a configuration error: the error "
       "before says what to mend; the service is not restarted until it is started again)"},
      {true, 1, EventKind::kFailed,
       "kestovar: the service stopped with the exit code 1 (the error before says why)"},
  };
  for (const Case& c : cases) {
    Recorder r;
    if (c.started) {
      r.service.Line("kestovar: started: version 0.1.0", LineKind::kNotice);
      // The case {true, 1} gets no stop line, so its event text has to come from the exit code
      // alone.
      if (c.exit_code == 0) r.service.Line(c.text, LineKind::kNotice);
    }
    r.service.Ended(c.exit_code);
    // Stops the test here if nothing was recorded, since back() on an empty vector is undefined.
    ASSERT_FALSE(r.events.empty());
    EXPECT_EQ(r.events.back(), std::make_pair(c.kind, c.text)) << c.exit_code;
    // A started run gives the start event and the end event, 2 in all; the stop line must not add
    // a third.
    EXPECT_EQ(r.events.size(), c.started ? 2u : 1u) << c.exit_code;
  }
}

}  // namespace
}  // namespace kestovar
