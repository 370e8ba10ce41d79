// The program a request names, as the file server found it: what the runner
// starts and what its meta-variables describe.
#pragma once

#include <string>

namespace cgi {

struct script {
    std::string path;           // real path of the program file
    std::string script_name;    // request path of the program, as the client sees it
    std::string path_info;      // request path after the program's name; empty when none
    std::string document_root;  // real path of the web root
};

}  // namespace cgi
