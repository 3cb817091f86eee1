/*
 * Checks that pressing UrlClickLabel with any mouse button opens its address through
 * QDesktopServices and that the press never reaches the parent widget. The https handler is
 * pointed at a recorder, so no browser opens.
 */
#include "urlclicklabel.h"

#include <QDesktopServices>
#include <QMouseEvent>
#include <QTest>
#include <QUrl>
#include <QWidget>

#include <gtest/gtest.h>

namespace {

class UrlRecorder : public QObject {
    Q_OBJECT
public:
    QList<QUrl> m_Opened;

public slots:
    void open(const QUrl& url) { m_Opened.append(url); }
};

class PressCounter : public QWidget {
public:
    int m_Presses = 0;

protected:
    void mousePressEvent(QMouseEvent*) override { ++m_Presses; }
};

TEST(UrlClickLabel, AnyButtonOpensTheAddressAndTheClickStopsThere)
{
    UrlRecorder recorder;
    // QDesktopServices calls the recorder's open slot for every https address instead of the
    // system's handler.
    QDesktopServices::setUrlHandler("https", &recorder, "open");
    PressCounter parent;
    auto* label = new UrlClickLabel(&parent);
    label->resize(100, 20);
    label->setUrl("https://www.quillcast.com/get the client");
    for (const Qt::MouseButton button : {Qt::LeftButton, Qt::RightButton, Qt::MiddleButton})
        QTest::mousePress(label, button);
    QDesktopServices::unsetUrlHandler("https");

    ASSERT_EQ(recorder.m_Opened.size(), 3);
    EXPECT_EQ(recorder.m_Opened.at(0).host(), QStringLiteral("www.quillcast.com"));
    // The space in the address survives as part of the path.
    EXPECT_EQ(recorder.m_Opened.at(0).path(), QStringLiteral("/get the client"));
    // The parent counts no press events, so the label accepts every press and none propagates.
    EXPECT_EQ(parent.m_Presses, 0);
}

}

#include "urlclicklabel_test.moc"
