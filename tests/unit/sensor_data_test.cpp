// The SensorData text of the database and the reading it gives the registration fields.

#include "collect/SensorData.h"

#include <gtest/gtest.h>

namespace {

TEST(SensorData, FirstFourPartsAreTheReadingAsTheyAre)
{
    const struct {
        QString text;
        std::optional<SensorReading> reading;
    } rows[] = {
        {"12/8/21.5/40/0/0", SensorReading{"12", "8", "21.5", "40"}},
        {"12/8//40/0/0", SensorReading{"12", "8", "", "40"}},
        {"7/3/-1.5/99", SensorReading{"7", "3", "-1.5", "99"}},  // four parts are enough
        {"/ 5/x/", SensorReading{"", " 5", "x", ""}},            // parts go through unchanged
        {"1/2/3/4/5/6/7", SensorReading{"1", "2", "3", "4"}},
        {"12/8/21.5", std::nullopt},
        {"///", SensorReading{"", "", "", ""}},
        {"//", std::nullopt},
        {"", std::nullopt},
        {"12", std::nullopt},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text.toStdString());
        const std::optional<SensorReading> got = ReadingFromSensorData(r.text);
        ASSERT_EQ(got.has_value(), r.reading.has_value());
        if (got) {
            EXPECT_EQ(got->pm10, r.reading->pm10);
            EXPECT_EQ(got->pm25, r.reading->pm25);
            EXPECT_EQ(got->ct, r.reading->ct);
            EXPECT_EQ(got->rh, r.reading->rh);
        }
    }
}

TEST(SensorData, SplitKeepsEmptyPartsAndGivesNoneForTheEmptyText)
{
    EXPECT_EQ(SplitSensorData(""), QStringList());
    EXPECT_EQ(SplitSensorData("a//b/"), (QStringList{"a", "", "b", ""}));
    EXPECT_EQ(SplitSensorData("/////").size(), 6);
}

} // namespace
