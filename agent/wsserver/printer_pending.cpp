// Stand-in for the printer package's entry points until it lands.
#include "agent/printer/printer.h"

namespace zenu::printer {

std::pair<bool, std::string> Print(const PrintJob&) { return {false, "printing is not available"}; }

Result<std::vector<Printer>> ListPrinters() { return Fail(Error::New("printer listing is not available")); }

}  // namespace zenu::printer
