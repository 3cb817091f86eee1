/*
 * Keeps an address and opens it on any mouse press; with an empty address the press is only
 * accepted.
 */
#include "urlclicklabel.h"

#include <QDesktopServices>
#include <QMouseEvent>
#include <QUrl>

UrlClickLabel::UrlClickLabel(QWidget* parent) : QLabel(parent)
{
}

void UrlClickLabel::setUrl(const QString& url)
{
    m_Url = url;
}

void UrlClickLabel::mousePressEvent(QMouseEvent* event)
{
    event->accept();
    if (!m_Url.isEmpty())
        QDesktopServices::openUrl(QUrl(m_Url, QUrl::TolerantMode));
}
