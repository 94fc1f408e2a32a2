// Running a demonstration program as a user does and keeping what it printed.
#ifndef PELK_TESTS_EXAMPLES_RUN_PROGRAM_H
#define PELK_TESTS_EXAMPLES_RUN_PROGRAM_H

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace pelk_example_test {

struct Outcome {
    int exitCode = -1;
    std::string output;  // standard output and standard error
};

// Runs `program args` through the shell; its exit code (-1 when it did not exit) and
// everything it printed.
inline Outcome RunProgram(const std::string &program, const std::string &args) {
    Outcome o;
    const std::string command = program + " " + args + " 2>&1";
    FILE *p = popen(command.c_str(), "r");
    if (p == nullptr) {
        ADD_FAILURE() << "cannot run " << command;
        return o;
    }
    char buf[1024];
    size_t n = 0;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) {
        o.output.append(buf, n);
    }
    const int status = pclose(p);
    o.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return o;
}

}  // namespace pelk_example_test

#endif
