/*
 * Passes the address to the shell's opener and puts a fixed prefix before the reason when that
 * fails.
 */
#include "shell/browser.h"

#include "shell/facilities.h"
#include "shell/shell.h"

namespace quorval::shell {

Result<void> open_url_in_browser(Shell& app, std::string const& url)
{
    if (auto opened = app.opener().open_url(url); !opened)
        return std::unexpected("Couldn't open the browser: " + opened.error());
    return {};
}

} // namespace quorval::shell
