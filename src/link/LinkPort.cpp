#include "LinkPort.h"

#include "DeviceList.h"

#include <QFileInfo>
#include <QStringList>
#include <QSerialPort>
#include <QSocketNotifier>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#endif

#ifdef Q_OS_UNIX
namespace {

// The groups that Debian gives devices to so that users may be let in; joining any other
// group (root, a user's own) would grant far more than a tower, or nothing at all.
bool grantsDeviceAccess(const QString &group)
{
    static const QStringList groups{QStringLiteral("dialout"), QStringLiteral("uucp"), QStringLiteral("tty"),
                                    QStringLiteral("plugdev"), QStringLiteral("serial"), QStringLiteral("usb")};
    return groups.contains(group);
}

// Whether this user is a member of the group in the group database: one who joined it after
// this login began is, but the running program does not have it yet.
bool userListedIn(const group &g)
{
    const passwd *pw = ::getpwuid(::getuid());
    if (!pw) {
        return false;
    }
    if (pw->pw_gid == g.gr_gid) {
        return true;
    }
    for (char **member = g.gr_mem; member && *member; ++member) {
        if (std::strcmp(*member, pw->pw_name) == 0) {
            return true;
        }
    }
    return false;
}

QString permissionAdvice(const QString &path)
{
    struct stat st {};
    const group *g = ::stat(QFile::encodeName(path).constData(), &st) == 0 ? ::getgrgid(st.st_gid) : nullptr;
    const QString name = g ? QString::fromLocal8Bit(g->gr_name) : QString();
    if (g && grantsDeviceAccess(name)) {
        if (userListedIn(*g)) {
            return QStringLiteral(": the device belongs to the group \"%1\", which you joined after this login "
                                  "began; log out and in again")
                .arg(name);
        }
        return QStringLiteral(": the device belongs to the group \"%1\"; join it with "
                              "\"sudo usermod -aG %1 $USER\", then log out and in again")
            .arg(name);
    }
    // No group to join: a udev rule lets whoever is logged in at the computer use the device.
    QString kernelName = QFileInfo(QFileInfo(path).canonicalFilePath()).fileName();
    if (kernelName.isEmpty()) {
        kernelName = QFileInfo(path).fileName();
    }
    return QStringLiteral(".\nLet the user at this computer use it with a udev rule:\n"
                          "  echo 'KERNEL==\"%1\", TAG+=\"uaccess\"' | sudo tee /etc/udev/rules.d/70-trellum.rules\n"
                          "then load the rule (or unplug the tower and plug it in again):\n"
                          "  sudo udevadm control --reload-rules && sudo udevadm trigger")
        .arg(kernelName);
}

} // namespace
#endif

namespace {

// Where the device is missing, the devices that are there and how to choose one of them.
QString withPresentDevices(const QString &problem)
{
    return QStringLiteral("%1.\n%2\nRight-click the port list to choose the device for this port.")
        .arg(problem, presentDevicesText(presentDevices()));
}

} // namespace

LinkPort::OpenFailure openFailureFor(const QString &path, int error)
{
#ifdef Q_OS_UNIX
    LinkPort::OpenFailure f;
    switch (error) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
        f.step = LinkError::Step::DeviceNotFound;
        f.message = withPresentDevices(QStringLiteral("device not found: %1 does not exist").arg(path));
        if (struct stat st {}; error != ENOENT && ::stat(QFile::encodeName(path).constData(), &st) == 0) {
            // The name is there (/dev/tty without a controlling terminal, a port whose
            // hardware is missing): say what the system says rather than that it is absent.
            f.message = withPresentDevices(QStringLiteral("%1 exists, but no device answers behind it (%2)")
                                               .arg(path, QString::fromLocal8Bit(std::strerror(error))));
        }
        break;
    case EACCES:
    case EPERM: {
        f.step = LinkError::Step::PermissionDenied;
        f.message = QStringLiteral("permission denied on %1").arg(path) + permissionAdvice(path);
        break;
    }
    case EBUSY:
        f.step = LinkError::Step::PortBusy;
        f.message = QStringLiteral("port busy: another program has %1 open").arg(path);
        break;
    default:
        f.step = LinkError::Step::Other;
        f.message = QStringLiteral("cannot open %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(error)));
        break;
    }
    return f;
#else
    return {LinkError::Step::Other, QStringLiteral("cannot open %1 (error %2)").arg(path).arg(error)};
#endif
}

namespace {

// Nothing a device can send makes a read loop run on: each turn takes at most this much.
constexpr qint64 MaxReadPerTurn = 4096;

#ifdef Q_OS_UNIX
// Opens the device the way both ports need it, to learn whether it is there, whether we
// may use it and whether it is a terminal. -1 with errno set on failure.
int openDevice(const QString &path)
{
    return ::open(QFile::encodeName(path).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
}

// A port must be a device (or a pipe standing in for one): a regular file would be written
// into, and a directory or a socket cannot carry the link.
bool refuseNonDevice(const QString &path, LinkPort::OpenFailure *failure)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0 || S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode)) {
        return false; // a missing device is reported by the open itself
    }
    const QString kind = S_ISDIR(st.st_mode) ? QStringLiteral("a directory")
        : S_ISREG(st.st_mode)                ? QStringLiteral("a regular file")
        : S_ISSOCK(st.st_mode)               ? QStringLiteral("a socket")
                                             : QStringLiteral("no character device");
    *failure = {LinkError::Step::Other,
                QStringLiteral("cannot open %1: it is %2, not a serial port or a tower's device").arg(path, kind)};
    return true;
}


#endif

// A terminal: a serial tower on a real serial port, or the simulated rig's pseudo-terminal.
class SerialLinkPort final : public LinkPort {
public:
    explicit SerialLinkPort(const QString &path) : m_path(path)
    {
        m_port.setPortName(path);
        m_port.setReadBufferSize(MaxReadPerTurn); // a line that streams without end stays bounded
        connect(&m_port, &QSerialPort::readyRead, this, &LinkPort::readyRead);
        connect(&m_port, &QSerialPort::errorOccurred, this, &SerialLinkPort::onError);
    }

    bool open(OpenFailure *failure) override
    {
#ifdef Q_OS_UNIX
        // QSerialPort reports every open failure as one of a few codes; ask the system first
        // so that the message can say what is wrong.
        if (refuseNonDevice(m_path, failure)) {
            return false;
        }
        const int probe = openDevice(m_path);
        if (probe < 0) {
            *failure = openFailureFor(m_path, errno);
            return false;
        }
        // A program that ended without closing the port leaves our odd parity behind; a
        // pseudo-terminal keeps PARODD but drops PARENB, and QSerialPort then refuses to
        // open it (EINVAL). Put the flag back as a closed port would have it.
        termios stale {};
        if (::tcgetattr(probe, &stale) == 0 && (stale.c_cflag & PARODD) && !(stale.c_cflag & PARENB)) {
            stale.c_cflag &= ~tcflag_t(PARODD);
            ::tcsetattr(probe, TCSANOW, &stale);
        }
        ::close(probe);
#endif
        m_port.setBaudRate(QSerialPort::Baud2400);
        m_port.setDataBits(QSerialPort::Data8);
        m_port.setParity(QSerialPort::OddParity);
        m_port.setStopBits(QSerialPort::OneStop);
        m_port.setFlowControl(QSerialPort::NoFlowControl);
        m_opening = true;
        const bool ok = m_port.open(QIODevice::ReadWrite);
        if (!ok) {
            m_opening = false;
            switch (m_port.error()) {
            case QSerialPort::DeviceNotFoundError:
                *failure = {LinkError::Step::DeviceNotFound, withPresentDevices(QStringLiteral("device not found: %1 (%2)").arg(m_path, m_port.errorString()))};
                break;
            case QSerialPort::PermissionError:
                // We may open the device (checked above), so someone else holds it or its lock.
                *failure = {LinkError::Step::PortBusy,
                            QStringLiteral("port busy: another program has %1 open (%2)").arg(m_path, m_port.errorString())};
                break;
            default:
                *failure = {LinkError::Step::Other,
                            QStringLiteral("cannot open %1: %2").arg(m_path, m_port.errorString())};
                break;
            }
            return false;
        }
        // A pseudo-terminal refuses the modem lines; a real port wants them asserted.
        m_port.setDataTerminalReady(true);
        m_port.setRequestToSend(true);
#ifdef Q_OS_UNIX
        // Parity errors must not cost bytes: the codec's complements and checksum judge them.
        termios tio {};
        if (::tcgetattr(int(m_port.handle()), &tio) == 0 && (tio.c_iflag & (INPCK | PARMRK))) {
            tio.c_iflag &= ~tcflag_t(INPCK | PARMRK);
            ::tcsetattr(int(m_port.handle()), TCSANOW, &tio);
        }
#endif
        m_port.clearError();
        m_opening = false;
        return true;
    }

    void close() override
    {
        if (m_port.isOpen()) {
            m_port.close();
        }
    }
    bool isOpen() const override { return m_port.isOpen(); }
    bool isTerminal() const override { return true; }
    QString path() const override { return m_path; }

    bool write(const QByteArray &bytes) override
    {
        if (!m_port.isOpen() || m_port.write(bytes) != bytes.size()) {
            return false;
        }
        m_port.flush(); // start at once rather than at the next turn of the event loop
        return true;
    }
    QByteArray readAll() override { return m_port.isOpen() ? m_port.readAll() : QByteArray(); }
    void discardInput() override
    {
        if (m_port.isOpen()) {
            m_port.clear(QSerialPort::Input);
            m_port.readAll();
        }
    }

private:
    void onError(QSerialPort::SerialPortError error)
    {
        switch (error) {
        case QSerialPort::ResourceError:
        case QSerialPort::ReadError:
        case QSerialPort::WriteError: {
            if (m_opening || !m_port.isOpen()) {
                return;
            }
            // QSerialPort repeats a read error without end while the port stays open.
            const QString reason = m_port.errorString();
            m_port.close();
            emit failed(reason);
            break;
        }
        default:
            // Modem lines and parity read-back on a pseudo-terminal, timeouts: not our concern.
            break;
        }
    }

    QString m_path;
    QSerialPort m_port;
    bool m_opening = false;
};

#ifdef Q_OS_UNIX

// Any other character device (a USB tower): no line settings, no echo.
class FdLinkPort final : public LinkPort {
public:
    explicit FdLinkPort(const QString &path) : m_path(path) {}
    ~FdLinkPort() override { close(); }

    bool open(OpenFailure *failure) override
    {
        if (refuseNonDevice(m_path, failure)) {
            return false;
        }
        m_fd = openDevice(m_path);
        if (m_fd < 0) {
            *failure = openFailureFor(m_path, errno);
            return false;
        }
        m_readNotifier = std::make_unique<QSocketNotifier>(m_fd, QSocketNotifier::Read);
        connect(m_readNotifier.get(), &QSocketNotifier::activated, this, &FdLinkPort::onReadable);
        m_writeNotifier = std::make_unique<QSocketNotifier>(m_fd, QSocketNotifier::Write);
        m_writeNotifier->setEnabled(false);
        connect(m_writeNotifier.get(), &QSocketNotifier::activated, this, &FdLinkPort::flushOut);
        return true;
    }

    void close() override
    {
        // This may run inside a notifier's own signal (a read that found the device gone):
        // switch them off now, delete them later.
        for (std::unique_ptr<QSocketNotifier> *n : {&m_readNotifier, &m_writeNotifier}) {
            if (*n) {
                (*n)->setEnabled(false);
                n->release()->deleteLater();
            }
        }
        if (m_fd >= 0) {
            ::close(m_fd);
            m_fd = -1;
        }
        m_in.clear();
        m_out.clear();
    }
    bool isOpen() const override { return m_fd >= 0; }
    bool isTerminal() const override { return false; }
    QString path() const override { return m_path; }

    bool write(const QByteArray &bytes) override
    {
        if (m_fd < 0) {
            return false;
        }
        m_out += bytes;
        flushOut();
        return m_fd >= 0;
    }
    QByteArray readAll() override { return std::exchange(m_in, {}); }
    void discardInput() override
    {
        drain();
        m_in.clear();
    }

private:
    // Reads what the device has, up to one turn's worth (/dev/zero never runs dry); false
    // when it failed (the port is then closed). What nobody read yet is bounded too.
    bool drain()
    {
        char buf[512];
        for (qint64 taken = 0; m_fd >= 0;) {
            if (taken >= MaxReadPerTurn) {
                return true;
            }
            const ssize_t n = ::read(m_fd, buf, sizeof buf);
            if (n > 0) {
                m_in.append(buf, n);
                taken += n;
                if (m_in.size() > 2 * MaxReadPerTurn) {
                    m_in.remove(0, m_in.size() - MaxReadPerTurn);
                }
                continue;
            }
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                return true;
            }
            if (n == 0) {
                fail(QStringLiteral("reading gives an end of file at once"), false);
            } else {
                fail(QString::fromLocal8Bit(std::strerror(errno)));
            }
            return false;
        }
        return false;
    }

    void onReadable()
    {
        if (drain() && !m_in.isEmpty()) {
            emit readyRead();
        }
    }

    void flushOut()
    {
        while (m_fd >= 0 && !m_out.isEmpty()) {
            const ssize_t n = ::write(m_fd, m_out.constData(), size_t(m_out.size()));
            if (n > 0) {
                m_out.remove(0, n);
                continue;
            }
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                break;
            }
            const int error = errno;
            const bool gone = error == ENODEV || error == ENXIO || error == EIO;
            fail(QStringLiteral("writing failed: %1").arg(QString::fromLocal8Bit(std::strerror(error))), gone);
            return;
        }
        if (m_writeNotifier) {
            m_writeNotifier->setEnabled(!m_out.isEmpty());
        }
    }

    void fail(const QString &reason, bool gone = true)
    {
        close();
        emit failed(reason, gone);
    }

    QString m_path;
    int m_fd = -1;
    std::unique_ptr<QSocketNotifier> m_readNotifier;
    std::unique_ptr<QSocketNotifier> m_writeNotifier;
    QByteArray m_in;
    QByteArray m_out;
};

#endif

} // namespace

std::unique_ptr<LinkPort> makeDevicePort(const QString &path)
{
#ifdef Q_OS_UNIX
    const int fd = openDevice(path);
    if (fd >= 0) {
        const bool terminal = ::isatty(fd) == 1;
        ::close(fd);
        if (!terminal) {
            return std::make_unique<FdLinkPort>(path);
        }
    }
#endif
    // Also when the device cannot be opened now: its open() then says why.
    return std::make_unique<SerialLinkPort>(path);
}
