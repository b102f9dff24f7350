// The pseudo-terminal that stands for the tower's device: opened with its link, gone as an
// unplugged device goes, and back behind the same link on a new pseudo-terminal.

#include "RigImpl.h"

#include <algorithm>
#include <climits>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>

namespace rig {

void Rig::Impl::removeLink()
{
    if (linkPath.empty()) {
        return;
    }
    // Only our own link: another rig may have taken the name since.
    char target[PATH_MAX];
    const ssize_t n = ::readlink(linkPath.c_str(), target, sizeof target - 1);
    if (n >= 0 && std::string(target, static_cast<std::size_t>(n)) == slavePath) {
        ::unlink(linkPath.c_str());
    }
    // Forgotten once removed: pseudo-terminal numbers are reused, so a later rig may own a link
    // of this name pointing at this very slave path, and a second stop would take it away.
    linkPath.clear();
}

bool Rig::Impl::openDevice(std::string *error)
{
    auto fail = [&](const std::string &why) {
        closeFd(master);
        closeFd(slave);
        if (error) {
            *error = why;
        }
        return false;
    };
    master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0) {
        return fail(systemError("cannot open a pseudo-terminal"));
    }
    char name[128];
    if (::grantpt(master) != 0 || ::unlockpt(master) != 0 || ::ptsname_r(master, name, sizeof name) != 0) {
        return fail(systemError("cannot set up the pseudo-terminal"));
    }
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    // Keeping the slave open ourselves spares the master a hangup whenever the PC closes.
    slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) {
        return fail(systemError(std::string("cannot open ") + name));
    }
    termios tio{};
    if (::tcgetattr(slave, &tio) == 0) {
        ::cfmakeraw(&tio);
        tio.c_cflag |= CLOCAL | CREAD;
        ::cfsetispeed(&tio, B2400);
        ::cfsetospeed(&tio, B2400);
        ::tcsetattr(slave, TCSANOW, &tio);
    }
    {
        std::lock_guard lock(m);
        slavePath = name;
    }
    const std::string &link = o.linkPath;
    if (!link.empty()) {
        struct stat st {};
        if (::lstat(link.c_str(), &st) == 0) {
            if (!S_ISLNK(st.st_mode)) {
                return fail(link + " exists and is not a symbolic link; not replacing it");
            }
            if (::unlink(link.c_str()) != 0) {
                return fail(systemError("cannot replace " + link));
            }
        } else if (errno != ENOENT) {
            return fail(systemError("cannot use " + link));
        }
        if (::symlink(name, link.c_str()) != 0) {
            return fail(systemError("cannot make the link " + link));
        }
        linkPath = link;
    }
    return true;
}

void Rig::Impl::vanish(double backAtMs)
{
    // The name goes first, so that whoever sees the hangup finds it gone. Both ends
    // close, so the PC's reads fail (EIO/HUP) as with an unplugged device.
    removeLink();
    closeFd(master);
    closeFd(slave);
    // Whatever was passing through the tower goes with it.
    inbound.clear();
    outbound.clear();
    unsent.clear();
    heard.clear();
    returnAtMs = backAtMs;
    if (o.trace) {
        std::fprintf(stderr, "trellum-rig: %10.1f ms  the device vanishes\n", nowMs());
    }
    std::lock_guard lock(m);
    vanished = true;
    ++departures;
    changed.notify_all();
}

// Starts the absences that are due and ends the one whose time is up. False when the
// device should have come back and could not.
bool Rig::Impl::takeAbsences(double now)
{
    auto leave = [this](double backAtMs) {
        if (master >= 0) {
            vanish(backAtMs);
        } else {
            returnAtMs = std::max(returnAtMs, backAtMs); // absences that overlap make one
        }
    };
    double requested = -1.0;
    {
        std::lock_guard lock(m);
        std::swap(requested, backRequestedAtMs);
    }
    if (requested >= 0.0) {
        leave(requested);
    }
    for (; nextVanish < vanishPlan.size() && vanishPlan[nextVanish].atMs <= now; ++nextVanish) {
        leave(vanishPlan[nextVanish].atMs + vanishPlan[nextVanish].forMs);
    }
    return master >= 0 || returnAtMs > now || comeBack();
}

bool Rig::Impl::comeBack()
{
    returnAtMs = Never;
    std::string error;
    if (!openDevice(&error)) {
        std::fprintf(stderr, "trellum-rig: the device cannot come back: %s\n", error.c_str());
        return false;
    }
    if (o.trace) {
        std::fprintf(stderr, "trellum-rig: %10.1f ms  the device is back on %s\n", nowMs(), slavePath.c_str());
    }
    std::lock_guard lock(m);
    vanished = false;
    changed.notify_all();
    return true;
}

} // namespace rig
