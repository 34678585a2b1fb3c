#pragma once
// The journal from the command line: where it is, --journal (what happened to each receipt) and
// --release FILE (a held-back file may be registered again).
#include <optional>
#include <ostream>
#include <string>

#include "app/options.h"
#include "config/configuration.h"
#include "jobs/report.h"
#include "journal/writer.h"

namespace kestovar {

// The journal's folder: [General] Journal= when set, else `state_folder` (nullopt: the service's
// state folder, ServiceStateFolder()); empty: no journal.
std::string JournalFolder(const Settings& settings, const std::optional<std::string>& state_folder);

// How much history the journal keeps: [General] JournalDays= within JournalMaxMB=.
JournalLimits JournalLimitsOf(const Settings& settings);

// --journal [--since TIME] [--until TIME] [--register N] [--file NAME] [--json]: the receipt
// attempts to `out` in the order begun, notes on damaged lines as error lines. 0, or 1 when
// there is no journal or it cannot be read; 64 for a TIME it cannot read; 78 for a
// configuration out of range. `state_folder` as for JournalFolder.
int RunJournalListing(const Options& options, const std::optional<std::string>& state_folder,
                      std::ostream& out, ErrorReporter& reporter);

// --release FILE: appends a release of every hold of FILE; the driver registers the file at its
// next cycle. 0 when released, 1 when FILE is not held back or the journal cannot be written.
int RunRelease(const Options& options, const std::optional<std::string>& state_folder,
               std::ostream& out, ErrorReporter& reporter);

}  // namespace kestovar
