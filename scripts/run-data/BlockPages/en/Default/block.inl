<h1>This web site is blocked</h1>
<p class="reason" id="kx-reason">$*KX_BLOCKREASON*$</p>
<table class="facts">
<tr><th>Address</th><td id="kx-url">$*KX_URL*$</td></tr>
<tr><th>Category</th><td id="kx-category">$*KX_CATEGORY*$</td></tr>
<tr><th>User</th><td>$*KX_USERNAME*$</td></tr>
<tr><th>Computer</th><td>$*KX_IPADDR*$</td></tr>
<tr><th>Date</th><td>$*KX_DATE*$</td></tr>
</table>
<p class="note">$*KX_MOREINFO*$</p>
<p class="note"><a href="/cgi-bin/moreBlockInfo.cgi?kx-session=$*KX_SESSIONID*$">More information</a></p>
