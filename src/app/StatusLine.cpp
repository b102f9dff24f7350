#include "StatusLine.h"

#include "Accessibility.h"

namespace {

// Never painted: it exists to be shown to assistive technology.
class StatusAnnouncement : public QWidget {
    Q_OBJECT
public:
    explicit StatusAnnouncement(QWidget *parent) : QWidget(parent)
    {
        setObjectName(QStringLiteral("statusAnnouncement"));
        setFocusPolicy(Qt::NoFocus);
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setFixedSize(0, 0);
    }
};

} // namespace

StatusLine::StatusLine(const QString &text, QWidget *parent) : QLabel(text, parent)
{
    installAccessibleRoles();
    setAccessibleName(text);
    m_announcement = new StatusAnnouncement(this);
    m_announcement->setAccessibleName(text);
    m_announcement->hide();
    // One start per quiet spell rather than a restart per text: restarting a timer
    // registers it anew, too much for every status text of a scan.
    m_settle.setSingleShot(true);
    m_settle.setInterval(SettleMs);
    connect(&m_settle, &QTimer::timeout, this, &StatusLine::settleCheck);
}

void StatusLine::settleCheck()
{
    if (m_changed) { // not quiet for a whole interval yet
        m_changed = false;
        m_settle.start();
        return;
    }
    const QString settled = text();
    if (settled == accessibleName())
        return;
    // An empty explicit name would bring back QLabel's event per setText.
    setAccessibleName(settled.isEmpty() ? QStringLiteral(" ") : settled);
    m_announcement->hide();
    m_announcement->setAccessibleName(accessibleName());
    m_announcement->show(); // ObjectShow: the announcement
}

#include "StatusLine.moc"
