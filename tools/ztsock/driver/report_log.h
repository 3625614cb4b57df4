// ReportLog: the driver's reports since the tool's last call into it, so
// that a failure is printed together with the driver's own words for it
// ("Data Socket Connection Error", "Error #10061: ...") without --verbose.
// With --verbose every report is printed as it arrives as well.
#ifndef ZTSOCK_TOOLS_ZTSOCK_DRIVER_REPORT_LOG_H
#define ZTSOCK_TOOLS_ZTSOCK_DRIVER_REPORT_LOG_H

#include <string>
#include <vector>

#include "ztsock/ztsock.h"

namespace zt::tool::reports {

// The module's log callback is a plain function, so the log is one per
// process. Any thread may call these: reports arrive on the host's thread
// and on the sessions' listener threads.

// The callback to register; printing is switched by setVerbose.
ZtLogCallback callback();
void setVerbose(bool verbose);
bool verbose();

// Forgets what came so far: called before each call into the driver.
void clear();
// The reports since the last clear, oldest first, without the driver's
// "ztsocket: " prefix and line end. At most the latest few are kept, so a
// long run that never fails keeps no more than that.
std::vector<std::string> take();

// The reports taken as one text for a message: "a; b", or "" for none.
std::string joined(const std::vector<std::string> &texts);

}  // namespace zt::tool::reports

#endif
