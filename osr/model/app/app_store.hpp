#pragma once

// The store of the editor application's state. Its code (the store, the
// queue of its actions, the root of its model, its context and effect) is
// compiled in app_store.cpp, not again in every unit that builds or drives
// such a store.

#include "osr/model/app/app_state.hpp"
#include "osr/store/store.hpp"

// `prefix` is extern here and empty in app_store.cpp.
#define OSR_MODEL_APP_STORE_CODE(prefix)                                                           \
    prefix template class osr::store::detail::store_core<                                          \
        osr::model::melvador_app_action, osr::model::melvador_app, osr::model::melvador_app_deps>; \
    prefix template class osr::store::detail::inbox<osr::model::melvador_app_action>;              \
    prefix template class osr::store::detail::state_node<osr::model::melvador_app>;                \
    prefix template class osr::store::detail::reader_node<osr::model::melvador_app>;               \
    prefix template class osr::store::detail::cursor_node<osr::model::melvador_app>;               \
    prefix template class osr::store::context<osr::model::melvador_app_action,                     \
                                              osr::model::melvador_app_deps>;                      \
    prefix template class osr::store::effect<osr::model::melvador_app_action,                      \
                                             osr::model::melvador_app_deps>;                       \
    prefix template class osr::store::store<                                                       \
        osr::model::melvador_app_action, osr::model::melvador_app, osr::model::melvador_app_deps>

OSR_MODEL_APP_STORE_CODE(extern);
