#include "downloadtaskspecification.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv);
    // Retries follow at once here; the pause between them has its own test.
    DownloadTaskSpecification::s_RetryPauseMs = 0;
    return RUN_ALL_TESTS();
}
