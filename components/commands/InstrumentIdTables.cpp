/*
 * Constant rows behind the identification fields, looked up by index: MeterIdTable by key minus
 * one, FamilyIdTable by family, ModbusIdTable by variant and TypeIdTable by the meter's type byte.
 * Several models appear in more than one table with the same texts, so changing one model may mean
 * editing several rows. Every row is written out, empty ones as "", because rows left off would
 * hold null pointers.
 */
#include "InstrumentIdTables.h"

const std::array<TInstrumentIdRow, kMeterIdRows> MeterIdTable = {{
    {"ЗОР-340", "ZOR340-MS", "1.20", "5F3A91C2"},
    {"ЗОР-340М", "ZOR340M-MS", "1.31", "A0C47E15"},
    {"ЗОР-350", "ZOR350-MS", "2.02", "3E8D06B9"},
    {"ЗОР-360", "ZOR360-MS", "3.05", "7B12D4E0"},
    {"ДАЛ-33Б", "DAL33B-MS", "4.02", "C96F2A58"},
    {"ДАЛ-350", "DAL350-MS", "3.50", "18E4B7AD"},
    {"ДАЛ-370", "DAL370-MS", "3.70", "E2059C34"},
    {"ПИК-340", "PIK340-MS", "1.06", "4DA8F1C7"},
    {"ПИК-ЛТР", "PIK-LTR-MS", "2.10", "9B3C5E02"},
    {"ДАЛ-15.38", "DAL1538-MS", "2.07", "06F7D38B"},
}};

const std::array<TInstrumentIdRow, kFamilyIdRows> FamilyIdTable = {{
    {"ЗОР-360", "ZOR360-MS", "3.05", "7B12D4E0"},
    {"ДАЛ-33Б", "DAL33B-MS", "4.02", "C96F2A58"},
    {"ПИК-340", "PIK340-MS", "1.06", "4DA8F1C7"},
    {"", "", "", ""},
    {"", "", "", ""},
}};

const std::array<TInstrumentIdRow, kModbusIdRows> ModbusIdTable = {{
    {"ДАЛ-15.38", "DAL1538-MS", "2.07", "06F7D38B"},
    {"ТДАЛ-2", "TDAL2-MS", "1.12", "B45E0A97"},
    {"ТДАЛ-2М", "TDAL2M-MS", "1.14", "2C91F6D3"},
    {"ТДАЛ", "TDAL-MS", "1.03", "D8726B41"},
    {"ТДАЛ-Р", "TDALR-MS", "1.08", "61AE3F9C"},
}};

// Finish checks the type byte against this size, so bytes of 8 and above leave type and name
// empty.
const std::array<TInstrumentIdRow, kTypeIdRows> TypeIdTable = {{
    {"ЗОР-360", "ZOR360-MS", "", ""},
    {"ЗОР-360М", "ZOR360M-MS", "", ""},
    {"ЗОР-360К", "ZOR360K-MS", "", ""},
    {"ДАЛ-33Б", "DAL33B-MS", "", ""},
    {"ПИК-340", "PIK340-MS", "", ""},
    {"ДАЛ-350", "DAL350-MS", "", ""},
    {"ДАЛ-370", "DAL370-MS", "", ""},
    {"", "", "", ""},
}};

const TInstrumentIdRow SpecialIdRow = {"ЗОР-360С", "ZOR360S-MS", "2.11", "8E4D20F6"};
