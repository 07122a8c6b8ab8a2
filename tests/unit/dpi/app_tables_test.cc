/*
 * Checks the lookups keyed by numeric application id and SNMP version, with keys that hit and
 * others, often their direct neighbours, that must not. Most lookups return an optional, so a miss
 * is nullopt and not a special number.
 */
#include "dpi/app_tables.h"

#include <gtest/gtest.h>

namespace distdpi {
namespace {

TEST(AppTablesTest, SupplementaryLookupHitsOnlyExactKeys) {
  struct Case {
    int appId;
    std::optional<int> supplementary;
  };
  // Two ids may share one result, as 208 and 4357 do with 5331. Zero and negative ids must miss
  // like other unknown keys.
  const Case cases[] = {
      {67, std::nullopt}, {68, 199},          {69, std::nullopt},   {185, 5330},
      {208, 5331},        {4357, 5331},       {4356, std::nullopt}, {3920, 3921},
      {0, std::nullopt},  {-1, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(supplementaryAppId(c.appId), c.supplementary) << c.appId;
  }
}

TEST(AppTablesTest, ClassesCoverBothSmbIdsAndNotSnmp) {
  EXPECT_EQ(appClassOf(67), kAppClassHttp);
  EXPECT_EQ(appClassOf(199), kAppClassTls);
  EXPECT_EQ(appClassOf(32), kAppClassDns);
  EXPECT_EQ(appClassOf(45), kAppClassFtp);
  EXPECT_EQ(appClassOf(185), kAppClassSmb);
  EXPECT_EQ(appClassOf(5330), kAppClassSmb);
  // 190 has no class although isAttributeProtocol accepts it: the two tables are independent.
  EXPECT_EQ(appClassOf(190), std::nullopt);
  EXPECT_EQ(appClassOf(68), std::nullopt);
}

TEST(AppTablesTest, SnmpVersionsMapToTheirApplications) {
  EXPECT_EQ(snmpVersionAppId(0), 5358);
  // Versions 1 and 2 share one application.
  EXPECT_EQ(snmpVersionAppId(1), 5359);
  EXPECT_EQ(snmpVersionAppId(2), 5359);
  EXPECT_EQ(snmpVersionAppId(3), 5360);
  EXPECT_EQ(snmpVersionAppId(4), std::nullopt);
  EXPECT_EQ(snmpVersionAppId(-1), std::nullopt);
}

TEST(AppTablesTest, AttributeProtocolsAndMonitoredApps) {
  for (int proto : {32, 45, 67, 185, 190, 199}) EXPECT_TRUE(isAttributeProtocol(proto)) << proto;
  for (int proto : {0, 81, 205, 216, 68, 5330}) EXPECT_FALSE(isAttributeProtocol(proto)) << proto;
  for (int app : {37, 174, 176, 182}) EXPECT_TRUE(isMonitoredApp(app)) << app;
  for (int app : {36, 38, 175, 183, 67}) EXPECT_FALSE(isMonitoredApp(app)) << app;
}

}  // namespace
}  // namespace distdpi
