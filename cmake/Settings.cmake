# Warnings and sanitizers for our own code only; linked as an INTERFACE
# target so that system headers and third-party code keep their own flags.
add_library(vell_settings INTERFACE)
# Designated initializers with defaulted members are the idiom for option
# structs; the missing-initializer warning would reject exactly that.
target_compile_options(vell_settings INTERFACE -Wall -Wextra -Werror -Wno-missing-field-initializers)
if(VELL_SANITIZE)
  target_compile_options(vell_settings INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=undefined
    -fno-omit-frame-pointer)
  target_link_options(vell_settings INTERFACE -fsanitize=address,undefined)
endif()
