if(OSR_SANITIZE)
  list(JOIN OSR_SANITIZE "," _osr_san)
  add_compile_options(-fsanitize=${_osr_san} -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=${_osr_san})
  if("undefined" IN_LIST OSR_SANITIZE)
    # Undefined behaviour fails the test instead of printing and going on.
    add_compile_options(-fno-sanitize-recover=undefined)
  endif()
endif()
