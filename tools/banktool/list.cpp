#include "tools/banktool/list.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "bank/bank_file.h"
#include "tools/banktool/inspect.h"
#include "tools/banktool/list_format.h"
#include "tools/banktool/read_status.h"

namespace bankplay::banktool {

ListResult listBank(const BankImage& image, const ListOptions& options) {
    const BankReport report = inspectBank(image);
    return {options.json ? formatJson(report) : formatText(report), report.allLoad()};
}

int listBankFile(const std::string& path, const ListOptions& options, Reporter& reporter) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        reporter.error(path, std::strerror(errno));
        return kExitFailed;
    }
    if (S_ISDIR(st.st_mode)) {
        reporter.error(path, "is a directory");
        return kExitFailed;
    }
    const ReadResult read = readBankFile(path.c_str());
    if (read.status != ReadStatus::ok) {
        reporter.error(path, describeReadStatus(read.status));
        return kExitFailed;
    }
    const ListResult listed = listBank(read.image, options);
    for (std::string_view rest = listed.text; !rest.empty();) {
        const std::size_t end = rest.find('\n');
        reporter.info(rest.substr(0, end));
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
    return listed.allLoad ? kExitOk : kExitFailed;
}

}  // namespace bankplay::banktool
