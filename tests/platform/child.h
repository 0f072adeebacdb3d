// A forked child process for tests that need a second program on one file.
// The child runs `body`; the two sides talk over pipes, one small number
// per message, so every step is ordered without sleeping.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace nol::test {

class Child {
public:
    explicit Child(const std::function<void(Child&)>& body) {
        int up[2], down[2];
        if (::pipe2(up, O_CLOEXEC) != 0 || ::pipe2(down, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(up[0]);
            ::close(down[1]);
            out_ = up[1];
            in_ = down[0];
            body(*this);
            ::_exit(0);  // never run the test program's exit handlers
        }
        ::close(up[1]);
        ::close(down[0]);
        in_ = up[0];
        out_ = down[1];
    }
    ~Child() {
        if (pid_ > 0) kill();
        if (in_ >= 0) ::close(in_);
        if (out_ >= 0) ::close(out_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return pid_ > 0; }

    // Either side: send one number (0..255) / wait for the next one, -1 when
    // the other side has gone.
    void say(int value) {
        unsigned char b = static_cast<unsigned char>(value);
        if (::write(out_, &b, 1) != 1) ::_exit(99);
    }
    int hear() {
        unsigned char b;
        return ::read(in_, &b, 1) == 1 ? b : -1;
    }

    // Parent: let the child run to its end; its exit status, -1 if it died.
    int finish() {
        ::close(out_);
        out_ = -1;
        int st = 0;
        ::waitpid(pid_, &st, 0);
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    // Parent: end the child at once, as a crash would.
    void kill() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
};

}  // namespace nol::test
