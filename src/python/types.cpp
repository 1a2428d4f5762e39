// Python classes of the shared records.
#include "python/types.hpp"

namespace zentho::py {

using types::Bar;
using types::EnhancedSignal;
using types::Position;

void PythonClass<Bar>::define(ClassDef<Bar>& definition) {
    definition
        .constructor("(timestamp, open, high, low, close, volume)",
                     [](const Args& args) {
                         return Bar{args.get<int64_t>(0), args.get<double>(1), args.get<double>(2),
                                    args.get<double>(3),  args.get<double>(4), args.get<double>(5)};
                     })
        .field<&Bar::timestamp>("timestamp", Access::ReadWrite)
        .field<&Bar::open>("open", Access::ReadWrite)
        .field<&Bar::high>("high", Access::ReadWrite)
        .field<&Bar::low>("low", Access::ReadWrite)
        .field<&Bar::close>("close", Access::ReadWrite)
        .field<&Bar::volume>("volume", Access::ReadWrite);
}

namespace {

bool has_tp_sl(const EnhancedSignal& signal, const Args&) { return signal.has_tp_sl(); }

EnhancedSignal simple_signal(const Args& args) { return EnhancedSignal::simple_signal(args.get<int32_t>(0)); }

bool is_open(const Position& position, const Args&) { return position.is_open(); }

}  // namespace

void PythonClass<EnhancedSignal>::define(ClassDef<EnhancedSignal>& definition) {
    definition.doc("Расширенный торговый сигнал с уровнями TP/SL")
        .constructor("(signal, take_profit=None, stop_loss=None)",
                     [](const Args& args) {
                         return EnhancedSignal{args.get<int32_t>(0), args.get_optional<double>(1),
                                               args.get_optional<double>(2)};
                     })
        .field<&EnhancedSignal::signal>("signal", Access::ReadWrite)
        .field<&EnhancedSignal::take_profit>("take_profit", Access::ReadWrite)
        .field<&EnhancedSignal::stop_loss>("stop_loss", Access::ReadWrite)
        .method<&has_tp_sl>("has_tp_sl", "($self)", "Проверяет, есть ли TP/SL уровни")
        .static_method<&simple_signal>("simple_signal", "(signal)",
                                       "Создает простой сигнал без TP/SL (для обратной совместимости)");
}

void PythonClass<Position>::define(ClassDef<Position>& definition) {
    definition.constructor("()", [](const Args&) { return Position{}; }).method<&is_open>("is_open", "($self)");
}

}  // namespace zentho::py
