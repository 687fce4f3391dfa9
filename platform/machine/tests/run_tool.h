// Runs the ntmachine tool as a user runs it: a child process, its exit code and its output.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

// The exit code (-1 when it did not exit) and, in Output, stdout and stderr together.
inline int RunTool(const std::vector<std::string>& Arguments, std::string* Output) {
    int pipeFds[2];
    // Close-on-exec, so that a tool started by another thread at the same time holds no end.
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
    std::vector<char*> argv = {(char*)NTMACHINE_TOOL};
    for (const std::string& argument : Arguments) argv.push_back((char*)argument.c_str());
    argv.push_back(nullptr);
    pid_t child = fork();
    if (child == 0) {
        dup2(pipeFds[1], STDOUT_FILENO);
        dup2(pipeFds[1], STDERR_FILENO);
        close(pipeFds[0]);
        execv(NTMACHINE_TOOL, argv.data());
        _exit(127);
    }
    close(pipeFds[1]);
    char chunk[512];
    for (ssize_t n; (n = read(pipeFds[0], chunk, sizeof(chunk))) > 0;) Output->append(chunk, (size_t)n);
    close(pipeFds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
