/*
 * Asks the registers one after another and prints a line for each as soon as it is done. The
 * queries get only ctx, so the register is chosen through the shared state before them; a port
 * error costs that register alone and the loop goes on.
 */
#include "app/probe.h"

#include "app/status.h"
#include "config/checked.h"
#include "config/errors.h"
#include "jobs/report.h"
#include "ops/queries.h"

namespace kestovar {

bool RunProbe(Context& ctx, std::ostream& out) {
  State& st = ctx.state;
  bool all = true;
  for (int i = 1; i <= st.RegisterCount; ++i) {
    st.CurrentIndex = Narrow<uint8_t>(i);
    const KAP& reg = st.Registers[i];
    st.CurrentAddress = reg.KANo;
    const PortSpec port{reg.ComNo, reg.Device};
    const std::string device = DevicePath(port);
    std::string line = "KA" + std::to_string(i) + " " + port.Name() + " " +
                       (device.empty() ? std::string("(no device)") : device) + " address " +
                       std::to_string(reg.KANo) + ": ";
    try {
      const int64_t sent = ctx.clock.NowMs();
      const std::optional<std::string> ident = AskIdentityOnce(ctx);
      // Times the identity exchange alone; the sum query comes later.
      const int64_t round_trip = ctx.clock.NowMs() - sent;
      if (!ident) {
        line += "no answer to the identity request";
        all = false;
      } else {
        line += "answered in " + std::to_string(round_trip) + " ms, identity " +
                FormatIdentity(*ident);
        const std::optional<uint32_t> sum = AskSumOnce(ctx);
        if (sum) {
          line += ", open sum " + FormatMoney(*sum);
        } else {
          line += ", no answer to the sum query";
          all = false;
        }
      }
    } catch (const SerialError& e) {
      // Appended to what the line already holds, so an identity read before the error is still
      // shown.
      line += e.what();
      all = false;
    } catch (const StopRequested&) {
      // The line under way is dropped unprinted.
      return false;
    }
    out << Printable(line) << '\n' << std::flush;
  }
  return all;
}

}  // namespace kestovar
