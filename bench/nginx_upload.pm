# The reference for "POST a body, get it saved as a file": nginx streams the body into a
# temporary file in the destination folder (client_body_in_file_only), and this handler
# gives that file a final name of its own with one rename, as our server does when it
# claims a name. Loaded by the nginx.conf that upload_bench.sh writes.
package skiffline_bench_upload;

use strict;
use warnings;
use nginx;

my $count = 0;

sub handler { return after_body(shift, \&saved); }

# The same answer once the whole body has been read, with no file made: the small-files
# ceiling of upload_bench.sh. The body stays in nginx's memory buffer, which holds 256 KiB.
sub discard { return after_body(shift, \&answer); }

# Runs $then once nginx has the whole body of a POST.
sub after_body {
    my ($r, $then) = @_;
    return HTTP_BAD_REQUEST unless $r->request_method eq 'POST';
    return OK if $r->has_request_body($then);
    return HTTP_BAD_REQUEST;
}

sub saved {
    my $r = shift;
    my $temporary = $r->request_body_file;
    return HTTP_BAD_REQUEST unless defined $temporary;
    $count += 1;
    my $final = $r->variable('upload_destination') . "/post-$$-$count.bin";
    return HTTP_INTERNAL_SERVER_ERROR unless rename($temporary, $final);
    return answer($r);
}

sub answer {
    my $r = shift;
    $r->send_http_header('application/json');
    $r->print('{}');
    return OK;
}

1;
