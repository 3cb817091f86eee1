/*
 * Checks that images and an SVG logo compiled into the program's resources read back with the
 * expected format, size and root element.
 */
#include <QImage>
#include <QImageReader>
#include <QResource>
#include <QXmlStreamReader>

#include <gtest/gtest.h>

namespace {

TEST(Resources, ImagesHaveTheirFormatAndSize)
{
    struct Case {
        const char* path;
        const char* format;
        QSize size;
    };
    const Case cases[] = {
        {":/quillcast_logo", "png", QSize(1024, 1024)},
        {":/quillcast_banner", "jpeg", QSize(468, 60)},
    };
    for (const Case& c : cases) {
        QImageReader reader(QString::fromLatin1(c.path));
        // The format comes from the content, since the resource paths carry no extension.
        EXPECT_EQ(reader.format(), QByteArray(c.format)) << c.path;
        const QImage image = reader.read();
        EXPECT_FALSE(image.isNull()) << c.path << ": " << reader.errorString().toStdString();
        EXPECT_EQ(image.size(), c.size) << c.path;
    }
}

TEST(Resources, MinimalLogoIsCompressedSvgWithA96ViewBox)
{
    QResource resource(":/quillcast_logo_minimal");
    ASSERT_TRUE(resource.isValid());
    EXPECT_NE(resource.compressionAlgorithm(), QResource::NoCompression);

    // uncompressedData() inflates the resource; the first start element must then be the svg root
    // with a 96 by 96 view box.
    QXmlStreamReader svg(resource.uncompressedData());
    ASSERT_TRUE(svg.readNextStartElement());
    EXPECT_EQ(svg.name(), QLatin1String("svg"));
    EXPECT_EQ(svg.attributes().value("viewBox"), QLatin1String("0 0 96 96"));
}

}
