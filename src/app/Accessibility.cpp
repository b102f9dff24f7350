/*
 * Gives the program's own widget classes accessibility roles and paces description updates. A
 * factory maps the picture views to Graphic, the status line to StatusBar and the announcement
 * widget to Notification; for any other object it returns null, so Qt's other factories or its
 * default apply. CalmDescription, a child of its widget, reads its text callback into the widget's
 * accessible description when the single-shot timer fires or now() is called.
 */
#include "Accessibility.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QWidget>

namespace {

QAccessibleInterface *trellumRoles(const QString &className, QObject *object)
{
    if (!object || !object->isWidgetType())
        return nullptr;
    auto *widget = static_cast<QWidget *>(object);
    if (className == QLatin1String("PictureView") || className == QLatin1String("WholeScanCanvas"))
        return new QAccessibleWidget(widget, QAccessible::Graphic);
    if (className == QLatin1String("StatusLine"))
        return new QAccessibleWidget(widget, QAccessible::StatusBar);
    if (className == QLatin1String("StatusAnnouncement"))
        return new QAccessibleWidget(widget, QAccessible::Notification);
    return nullptr;
}

} // namespace

void installAccessibleRoles()
{
    // The static local runs the lambda once, so repeated calls register the factory only once.
    static const bool installed = [] {
        QAccessible::installFactory(trellumRoles);
        return true;
    }();
    (void)installed;
}

CalmDescription::CalmDescription(QWidget *widget, std::function<QString()> text)
    : QObject(widget), m_widget(widget), m_text(std::move(text))
{
    m_timer.setSingleShot(true);
    m_timer.setInterval(IntervalMs);
    connect(&m_timer, &QTimer::timeout, this, &CalmDescription::now);
}

void CalmDescription::now()
{
    // Stopping the timer keeps a pending timeout from updating again after this call.
    m_timer.stop();
    // Sends DescriptionChanged only when the text differs.
    m_widget->setAccessibleDescription(m_text());
}
